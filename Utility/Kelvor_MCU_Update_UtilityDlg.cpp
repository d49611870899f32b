/*
 * Qt main window that calls the update library itself. It connects while it is being built, loads
 * a chosen bin file and checks its version text against the family code, then drives the
 * process-wide update sequence one step per 0 ms timer tick, moving the three progress bars before
 * and after each step. Handlers hold a HandlerScope, and done() puts OnDestroy off until the
 * outermost scope ends, so a handler that closes the window finishes its own body first. OnDestroy
 * does its work once and disconnects the library. MessageBoxHook and FileDialogHook replace the
 * modal boxes for unattended runs.
 */
#include "Kelvor_MCU_Update_UtilityDlg.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimerEvent>
#include <cstring>

#include "Kelvor_MCU_Update.h"
#include "Kelvor_MCU_Update_Utility_rc.h"
#include "bin_file_dialog.h"
#include "dialog_template.h"
#include "protocol.h"
#include "resource.h"
#include "update_sequence.h"

using kelvor::ui::GetDlgItem;

namespace {

// The check box of the window whose tick is running: the sequence asks it once,
// when the write loop has finished.
QCheckBox* g_tickCheckBox = nullptr;

// The update state is the process's, not a window's.
kelvor::UpdateSequence g_updateSequence(
    [] { return g_tickCheckBox && g_tickCheckBox->checkState() != Qt::Unchecked; });

// The program's file name without its extension: the message boxes' caption.
QString ApplicationName() {
  // completeBaseName drops only the last suffix, so "utility.exe" gives "utility" and "a.b.exe"
  // gives "a.b".
  return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

// Binds a member to the control with resource id `id`; the cast yields null for a missing control
// or one of another class, which Q_ASSERT reports in debug builds only.
template <class Control>
void DDX_Control(const QWidget* dialog, int id, Control*& member) {
  member = qobject_cast<Control*>(GetDlgItem(dialog, id));
  Q_ASSERT(member);
}

}  // namespace

// Both hooks stay empty until a caller assigns them, and while empty the real dialogs are shown.
std::function<void(const QString& text)> CKelvor_MCU_Update_UtilityDlg::MessageBoxHook;
std::function<QString()> CKelvor_MCU_Update_UtilityDlg::FileDialogHook;

// ---------------------------------------------------------------------------
// CAboutDlg

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  // The About box's controls come from its template; its OK button is the one wired to accept.
  kelvor::ui::CreateFromTemplate(this, kelvor::ui::kAboutDialogTemplate);
  connect(qobject_cast<QPushButton*>(GetDlgItem(this, IDOK)), &QPushButton::clicked, this,
          &QDialog::accept);
}

// ---------------------------------------------------------------------------
// CKelvor_MCU_Update_UtilityDlg

// Defers the window's destruction to the end of the outermost handler, so that
// a handler which closes the window finishes first.
class CKelvor_MCU_Update_UtilityDlg::HandlerScope {
 public:
  // Each handler that may close the window holds one of these for its whole body; nesting is
  // counted in m_handlerDepth.
  explicit HandlerScope(CKelvor_MCU_Update_UtilityDlg* dlg) : dlg_(dlg) { ++dlg_->m_handlerDepth; }
  ~HandlerScope() {
    // Only the last scope to leave runs the deferred OnDestroy, and only if done() asked for it
    // while handlers were on the stack.
    if (--dlg_->m_handlerDepth == 0 && dlg_->m_destroyPending) dlg_->OnDestroy();
  }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  CKelvor_MCU_Update_UtilityDlg* dlg_;
};

// OnInitDialog runs inside the constructor, so the connection attempt and any failure message come
// before exec() shows the window.
CKelvor_MCU_Update_UtilityDlg::CKelvor_MCU_Update_UtilityDlg(QWidget* parent)
    : QDialog(parent), m_hIcon(kelvor::ui::LoadIconResource(IDI_APP_ICON)) {
  kelvor::ui::CreateFromTemplate(this, kelvor::ui::kMainDialogTemplate);
  OnInitDialog();
}

// After done() has already torn down, m_destroyed makes this call do nothing.
CKelvor_MCU_Update_UtilityDlg::~CKelvor_MCU_Update_UtilityDlg() {
  OnDestroy();
}

// Must run before any control member is used, since each one starts null.
void CKelvor_MCU_Update_UtilityDlg::DoDataExchange() {
  DDX_Control(this, IDC_FILE_PATH, m_editFilePath);
  DDX_Control(this, IDC_BROWSE, m_btnBrowse);
  DDX_Control(this, IDC_IMAGE_VERSION, m_editImageVersion);
  DDX_Control(this, IDC_LIBRARY_VERSION, m_editLibraryVersion);
  DDX_Control(this, IDC_ERASE_BAR, m_progressErase);
  DDX_Control(this, IDC_UPDATE_BAR, m_progressUpdate);
  DDX_Control(this, IDC_CHECK_BAR, m_progressCheck);
  DDX_Control(this, IDC_ERASE_PERCENT, m_staticErasePercent);
  DDX_Control(this, IDC_UPDATE_PERCENT, m_staticUpdatePercent);
  DDX_Control(this, IDC_CHECK_PERCENT, m_staticCheckPercent);
  DDX_Control(this, IDC_UPDATE, m_btnUpdate);
  DDX_Control(this, IDC_CHECK_AFTER_UPDATE, m_checkAfterUpdate);
}

bool CKelvor_MCU_Update_UtilityDlg::OnInitDialog() {
  DoDataExchange();
  connect(m_btnBrowse, &QPushButton::clicked, this, &CKelvor_MCU_Update_UtilityDlg::OnBrowseClicked);
  connect(m_btnUpdate, &QPushButton::clicked, this, &CKelvor_MCU_Update_UtilityDlg::OnUpdateClicked);

  // Without a system menu to extend, the About item lives in the window's context menu.
  const QString about_text = kelvor::ui::LoadResourceString(IDS_SYSMENU_ABOUT);
  // An empty string-table entry leaves the window without a context menu.
  if (!about_text.isEmpty()) {
    auto* separator = new QAction(this);
    separator->setSeparator(true);
    auto* about = new QAction(about_text, this);
    about->setData(ID_SYSMENU_ABOUT);
    // The action goes through OnSysCommand with ID_SYSMENU_ABOUT, the same path a system-menu
    // command would take.
    connect(about, &QAction::triggered, this, [this] { OnSysCommand(ID_SYSMENU_ABOUT); });
    addAction(separator);
    addAction(about);
    setContextMenuPolicy(Qt::ActionsContextMenu);
  }

  setWindowIcon(m_hIcon);

  // Every bar takes a percentage, 0 to 100, as SetProgress writes it.
  for (QProgressBar* bar : {m_progressErase, m_progressUpdate, m_progressCheck}) bar->setRange(0, 100);
  m_checkAfterUpdate->setChecked(false);
  // Both buttons stay disabled until the connection succeeds, and Update stays disabled until a
  // bin file has loaded.
  EnableButtons(false, false);
  m_editFilePath->clear();
  m_editImageVersion->clear();

  int32_t major = 0;
  int32_t minor = 0;
  // Both numbers start at 0, so a value the call leaves unset shows as 0.
  MCU_Update_Get_DLL_Version(&major, &minor);
  m_editLibraryVersion->setText(QString::asprintf("DLL ver : %d.%d", major, minor));

  // Only a return of 1 counts as connected; any other value keeps Browse disabled and reports the
  // failure.
  if (MCU_Update_Connect() == 1) {
    EnableButtons(true, false);
  } else {
    ShowMessage(QStringLiteral("Connect to device failed!!!"));
  }

  m_editFilePath->setFocus();
  return true;
}

// The first call, whether from done(), a HandlerScope or the destructor, does the work; any later
// call returns at once.
void CKelvor_MCU_Update_UtilityDlg::OnDestroy() {
  if (m_destroyed) return;
  m_destroyed = true;
  m_destroyPending = false;
  // The timer dies before the disconnect, so no step tick reaches the library after
  // MCU_Update_Disconnect.
  KillTimer(UPDATE_TIMER_ID);
  MCU_Update_Disconnect();
  EnableButtons(false, false);
  m_editFilePath->clear();
  m_editImageVersion->clear();
}

// The dialog ends first; teardown waits while a handler is on the stack (m_handlerDepth > 0), as
// when OnBrowseClicked calls reject() partway through.
void CKelvor_MCU_Update_UtilityDlg::done(int result) {
  QDialog::done(result);
  if (m_handlerDepth > 0) {
    m_destroyPending = true;
  } else {
    OnDestroy();
  }
}

void CKelvor_MCU_Update_UtilityDlg::OnSysCommand(int nID) {
  // The low four bits of nID are masked off before matching; any other command does nothing.
  if ((nID & 0xFFF0) == ID_SYSMENU_ABOUT) {
    CAboutDlg dlgAbout(this);
    dlgAbout.exec();
  }
}

void CKelvor_MCU_Update_UtilityDlg::OnBrowseClicked() {
  HandlerScope scope(this);

  QString path;
  // With the hook set, its return value replaces the dialog, and an empty string stands for a
  // dialog that was not confirmed.
  if (FileDialogHook) {
    path = FileDialogHook();
  } else {
    kelvor::ui::BinFileDialog dialog(this);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
      path = dialog.selectedFiles().constFirst();
    }
  }
  // A dialog that was not confirmed changes nothing: the previous path, version and button states
  // stay.
  if (path.isEmpty()) return;
  // On Windows "C:/fw/a.bin" becomes "C:\fw\a.bin", and that form is both shown and passed to the
  // library.
  path = QDir::toNativeSeparators(path);

  // Zero-filled, so any byte the library leaves unwritten reads as NUL; its size, 11, is passed as
  // the bound.
  char version[11] = {};
  // The path is converted to the local 8-bit file-name encoding, and the byte array lives until
  // after the call.
  const QByteArray native_path = QFile::encodeName(path);
  // On failure Browse stays enabled and Update disabled, so another file must load before an
  // update can start.
  if (MCU_Update_LoadBinFile(native_path.constData(), version, sizeof version) != 1) {
    ShowMessage(QStringLiteral("Load bin file is failed."));
    EnableButtons(true, false);
    return;
  }

  m_editFilePath->setText(path);
  // The first FAMILY_CODE_LENGTH bytes must equal the family code. On a mismatch reject() ends the
  // window, but this handler's scope holds teardown back, so the lines below still show the
  // version and enable both buttons before OnDestroy clears the fields and disables the buttons.
  if (std::memcmp(version, kelvor::FAMILY_CODE, kelvor::FAMILY_CODE_LENGTH) != 0) {
    ShowMessage(QStringLiteral("Warning!!! This is not a correct file!!!"));
    reject();
  }
  m_editImageVersion->setText(QString::fromLocal8Bit(version));
  EnableButtons(true, true);
}

// Only resets and arms here: buttons off for the whole run, the sequence restarted by Begin, erase
// at 10 and the others at 0. Each step then runs on its own timer tick.
void CKelvor_MCU_Update_UtilityDlg::OnUpdateClicked() {
  HandlerScope scope(this);
  EnableButtons(false, false);
  g_updateSequence.Begin();
  SetProgress(m_progressErase, m_staticErasePercent, 10);
  SetProgress(m_progressUpdate, m_staticUpdatePercent, 0);
  SetProgress(m_progressCheck, m_staticCheckPercent, 0);
  SetTimer(UPDATE_TIMER_ID);
}

void CKelvor_MCU_Update_UtilityDlg::OnUpdateTimer(int nIDEvent) {
  if (nIDEvent != UPDATE_TIMER_ID) return;
  // No tick may arrive while this step's call or message runs.
  KillTimer(UPDATE_TIMER_ID);
  // The scope opens after the timer is killed, so a close requested inside the step's message puts
  // teardown off until the tick ends.
  HandlerScope scope(this);

  // Bars moved before the step show the stage about to run, because the step may block. Erase goes
  // to 30 before entering and erasing and to 60 after it, then to 80 before the write starts and
  // to 100 after.
  switch (g_updateSequence.state()) {
    case kelvor::STATE_ENTER_AND_ERASE: SetProgress(m_progressErase, m_staticErasePercent, 30); break;
    case kelvor::STATE_START_WRITE: SetProgress(m_progressErase, m_staticErasePercent, 80); break;
    default: break;
  }

  // The sequence's predicate reads the check box through this global, which is set only while Step
  // runs; at any other time the predicate answers false.
  g_tickCheckBox = m_checkAfterUpdate;
  const kelvor::StepReport report = g_updateSequence.Step();
  g_tickCheckBox = nullptr;

  // Any ending shows its message and re-enables both buttons without rearming, so the same file
  // can be written again.
  if (report.ending != kelvor::SequenceEnding::None) {
    ShowMessage(QString::fromLatin1(kelvor::EndingMessage(report.ending)));
    EnableButtons(true, true);
    return;
  }

  // report.percent drives the write and check bars; the start-check step moves no bar.
  switch (report.performed) {
    case kelvor::STATE_ENTER_AND_ERASE: SetProgress(m_progressErase, m_staticErasePercent, 60); break;
    case kelvor::STATE_START_WRITE: SetProgress(m_progressErase, m_staticErasePercent, 100); break;
    case kelvor::STATE_WRITE: SetProgress(m_progressUpdate, m_staticUpdatePercent, report.percent); break;
    case kelvor::STATE_START_CHECK: break;
    case kelvor::STATE_CHECK: SetProgress(m_progressCheck, m_staticCheckPercent, report.percent); break;
    default: return;  // nothing ran: the timer stays dead
  }
  // Rearmed only after a step that ran, so ticks never overlap a running step.
  SetTimer(UPDATE_TIMER_ID);
}

void CKelvor_MCU_Update_UtilityDlg::timerEvent(QTimerEvent* event) {
  // Only the one armed Qt timer maps to UPDATE_TIMER_ID; any other timer id goes to QDialog.
  if (m_updateTimerQtId != 0 && event->timerId() == m_updateTimerQtId) {
    OnUpdateTimer(UPDATE_TIMER_ID);
  } else {
    QDialog::timerEvent(event);
  }
}

void CKelvor_MCU_Update_UtilityDlg::keyPressEvent(QKeyEvent* event) {
  // Return with no modifier, or keypad Enter with no modifier or the keypad modifier, counts as
  // plain Enter; the base class handles every other key, Escape included.
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  const bool plain = event->modifiers() == Qt::NoModifier ||
                     (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
  if (!enter || !plain) {
    QDialog::keyPressEvent(event);
    return;
  }
  // No default button: Enter presses a focused push button, else it accepts.
  if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
    // A disabled focused button takes Enter without closing the window.
    if (button->isEnabled()) button->click();
    return;
  }
  accept();
}

void CKelvor_MCU_Update_UtilityDlg::SetTimer(int nIDEvent) {
  // The old timer dies first, so m_updateTimerQtId never holds more than one Qt timer.
  KillTimer(nIDEvent);
  // Qt's 0 ms timer, like the window timer, fires once pending events are handled.
  m_updateTimerQtId = startTimer(0);
}

// The id argument is unused because only one timer exists; a 0 id means unarmed, so repeated calls
// do nothing.
void CKelvor_MCU_Update_UtilityDlg::KillTimer(int /*nIDEvent*/) {
  if (m_updateTimerQtId == 0) return;
  killTimer(m_updateTimerQtId);
  m_updateTimerQtId = 0;
}

void CKelvor_MCU_Update_UtilityDlg::ShowMessage(const QString& text) {
  // With the hook set, the text goes to it and no box appears; otherwise a modal OK-only box
  // captioned with the program name blocks until it is closed.
  if (MessageBoxHook) {
    MessageBoxHook(text);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, ApplicationName(), text, QMessageBox::Ok, this);
  box.exec();
}

void CKelvor_MCU_Update_UtilityDlg::EnableButtons(bool browse, bool update) {
  m_btnBrowse->setEnabled(browse);
  m_btnUpdate->setEnabled(update);
}

void CKelvor_MCU_Update_UtilityDlg::SetProgress(QProgressBar* bar, QLabel* percent, int value) {
  // The label gets the number and a percent sign, so 60 shows as "60%", and the bar gets the same
  // value.
  percent->setText(QString::asprintf("%d%%", value));
  bar->setValue(value);
}
