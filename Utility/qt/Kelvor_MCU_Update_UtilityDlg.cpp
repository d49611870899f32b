/*
 * Qt view of the main window. It builds the controls from the main template, implements the calls
 * the shared logic makes through CMainDialogView, and forwards clicks, timer ticks, keys and close
 * requests to m_logic. Handlers hold a HandlerScope, so a close requested inside a handler tears
 * down only when the outermost one ends; OnDestroy runs once and passes teardown to the logic.
 * MessageBoxHook, FileDialogHook and QuestionHook replace the modal dialogs for unattended runs.
 */
#include "Kelvor_MCU_Update_UtilityDlg.h"

#include <QAction>
#include <QCloseEvent>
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

#include "Kelvor_MCU_Update_Utility_rc.h"
#include "bin_file_dialog.h"
#include "dialog_template.h"
#include "resource.h"

using kelvor::ui::GetDlgItem;

namespace {

// The program's file name without its extension: the message boxes' caption.
QString ApplicationName() {
  // completeBaseName drops only the last suffix: "utility.exe" gives "utility".
  return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

// A missing control or one of another class leaves the member null, which Q_ASSERT reports in
// debug builds only.
template <class Control>
void DDX_Control(const QWidget* dialog, int id, Control*& member) {
  member = qobject_cast<Control*>(GetDlgItem(dialog, id));
  Q_ASSERT(member);
}

}  // namespace

std::function<void(const QString& text)> CKelvor_MCU_Update_UtilityDlg::MessageBoxHook;
std::function<QString()> CKelvor_MCU_Update_UtilityDlg::FileDialogHook;
// When set, QuestionHook answers AskYesNo in place of the Yes/No box, with true standing for Yes.
std::function<bool(const QString& text)> CKelvor_MCU_Update_UtilityDlg::QuestionHook;

// ---------------------------------------------------------------------------
// CAboutDlg

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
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
  explicit HandlerScope(CKelvor_MCU_Update_UtilityDlg* dlg) : dlg_(dlg) { ++dlg_->m_handlerDepth; }
  ~HandlerScope() {
    // Only the outermost scope runs the deferred OnDestroy, and only after done() has asked for
    // it.
    if (--dlg_->m_handlerDepth == 0 && dlg_->m_destroyPending) dlg_->OnDestroy();
  }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  CKelvor_MCU_Update_UtilityDlg* dlg_;
};

CKelvor_MCU_Update_UtilityDlg::CKelvor_MCU_Update_UtilityDlg(QWidget* parent)
    : QDialog(parent), m_hIcon(kelvor::ui::LoadIconResource(IDI_APP_ICON)) {
  kelvor::ui::CreateFromTemplate(this, kelvor::ui::kMainDialogTemplate);
  // The connection attempt happens here, before exec() shows the window.
  OnInitDialog();
}

CKelvor_MCU_Update_UtilityDlg::~CKelvor_MCU_Update_UtilityDlg() {
  OnDestroy();
}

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
  if (!about_text.isEmpty()) {
    auto* separator = new QAction(this);
    separator->setSeparator(true);
    auto* about = new QAction(about_text, this);
    about->setData(ID_SYSMENU_ABOUT);
    connect(about, &QAction::triggered, this, [this] { OnSysCommand(ID_SYSMENU_ABOUT); });
    addAction(separator);
    addAction(about);
    setContextMenuPolicy(Qt::ActionsContextMenu);
  }

  setWindowIcon(m_hIcon);

  // The bar ranges are set before the logic runs, because the logic only resets texts and buttons
  // and connects.
  for (QProgressBar* bar : {m_progressErase, m_progressUpdate, m_progressCheck}) bar->setRange(0, 100);
  m_logic.OnInitDialog();

  m_editFilePath->setFocus();
  return true;
}

// m_destroyed makes this run once, whether from done(), the last HandlerScope or the destructor,
// so the library disconnects once.
void CKelvor_MCU_Update_UtilityDlg::OnDestroy() {
  if (m_destroyed) return;
  m_destroyed = true;
  m_destroyPending = false;
  m_logic.OnDestroy();
}

void CKelvor_MCU_Update_UtilityDlg::done(int result) {
  QDialog::done(result);
  // When reject() comes from inside the logic, as through Cancel after a wrong-family file, the
  // depth is above 0 and teardown waits for the handler to return.
  if (m_handlerDepth > 0) {
    m_destroyPending = true;
  } else {
    OnDestroy();
  }
}

void CKelvor_MCU_Update_UtilityDlg::OnSysCommand(int nID) {
  // The low four bits of nID are masked off before matching; other commands do nothing.
  if ((nID & 0xFFF0) == ID_SYSMENU_ABOUT) {
    CAboutDlg dlgAbout(this);
    dlgAbout.exec();
  }
}

void CKelvor_MCU_Update_UtilityDlg::OnBrowseClicked() {
  HandlerScope scope(this);

  QString path;
  if (FileDialogHook) {
    path = FileDialogHook();
  } else {
    kelvor::ui::BinFileDialog dialog(this);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
      path = dialog.selectedFiles().constFirst();
    }
  }
  // An empty path, from an unconfirmed dialog or from the hook, is no event, and the logic is not
  // called.
  if (path.isEmpty()) return;
  // Native separators first, then the local 8-bit file-name encoding the view contract expects.
  m_logic.OnFileChosen(QFile::encodeName(QDir::toNativeSeparators(path)).toStdString());
}

void CKelvor_MCU_Update_UtilityDlg::OnUpdateClicked() {
  HandlerScope scope(this);
  m_logic.OnUpdateClicked();
}

void CKelvor_MCU_Update_UtilityDlg::OnUpdateTimer(int nIDEvent) {
  // Negative ids are dropped before the cast, which would turn -1 into a huge id; the logic
  // ignores every id but UPDATE_TIMER_ID.
  if (nIDEvent < 0) return;
  HandlerScope scope(this);
  m_logic.OnUpdateTimer(static_cast<uintptr_t>(nIDEvent));
}

void CKelvor_MCU_Update_UtilityDlg::timerEvent(QTimerEvent* event) {
  if (m_updateTimerQtId != 0 && event->timerId() == m_updateTimerQtId) {
    OnUpdateTimer(UPDATE_TIMER_ID);
  } else {
    QDialog::timerEvent(event);
  }
}

void CKelvor_MCU_Update_UtilityDlg::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  const bool escape = event->key() == Qt::Key_Escape;
  const bool plain = event->modifiers() == Qt::NoModifier ||
                     (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
  // While an update runs, a plain Enter or Escape is taken here, before the base class could
  // reject or the code below could accept.
  if ((enter || escape) && plain && !m_logic.DialogKeysClose()) {
    event->accept();  // a stray key must not end an update half-way
    return;
  }
  // With no update running, Escape and keys with modifiers go to QDialog, where Escape rejects.
  if (!enter || !plain) {
    QDialog::keyPressEvent(event);
    return;
  }
  // No default button: Enter presses a focused push button, else it accepts.
  if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
    if (button->isEnabled()) button->click();
    return;
  }
  accept();
}

// The close box, Alt+F4 and the window menu's Close.
void CKelvor_MCU_Update_UtilityDlg::closeEvent(QCloseEvent* event) {
  // false (an update is running and No was chosen) ignores the event and keeps the window open.
  if (!m_logic.OnCloseRequest()) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

// ---------------------------------------------------------------------------
// What the logic asks of the view

void CKelvor_MCU_Update_UtilityDlg::SetControlText(int id, const std::string& text) {
  // Only line edits and labels take text, and an id naming any other control, or none, is ignored.
  QWidget* control = GetDlgItem(this, id);
  const QString shown = QString::fromLocal8Bit(text.data(), qsizetype(text.size()));
  if (auto* edit = qobject_cast<QLineEdit*>(control)) {
    edit->setText(shown);
  } else if (auto* label = qobject_cast<QLabel*>(control)) {
    label->setText(shown);
  }
}

void CKelvor_MCU_Update_UtilityDlg::EnableControl(int id, bool enabled) {
  if (QWidget* control = GetDlgItem(this, id)) control->setEnabled(enabled);
}

bool CKelvor_MCU_Update_UtilityDlg::IsChecked(int id) {
  auto* box = qobject_cast<QCheckBox*>(GetDlgItem(this, id));
  // A missing control reads as unchecked, and a partly checked box counts as checked.
  return box && box->checkState() != Qt::Unchecked;
}

void CKelvor_MCU_Update_UtilityDlg::SetChecked(int id, bool checked) {
  if (auto* box = qobject_cast<QCheckBox*>(GetDlgItem(this, id))) box->setChecked(checked);
}

void CKelvor_MCU_Update_UtilityDlg::ShowProgress(int bar_id, int percent_id, int value,
                                                 const std::string& percent_text) {
  // These casts are used unchecked, so bar_id must name a progress bar and percent_id a label.
  auto* percent = qobject_cast<QLabel*>(GetDlgItem(this, percent_id));
  auto* bar = qobject_cast<QProgressBar*>(GetDlgItem(this, bar_id));
  bar->setValue(value);
  // PercentText gives digits, a sign and '%', so decoding as Latin-1 is enough.
  percent->setText(QString::fromLatin1(percent_text.c_str()));
  // The bar repaints itself at once (when its change shows); the text would
  // wait for the event loop, which the blocking step after this one holds back.
  percent->repaint();
}

bool CKelvor_MCU_Update_UtilityDlg::AskYesNo(const std::string& text) {
  const QString shown = QString::fromLocal8Bit(text.data(), qsizetype(text.size()));
  if (QuestionHook) return QuestionHook(shown);
  QMessageBox box(QMessageBox::NoIcon, ApplicationName(), shown, QMessageBox::Yes | QMessageBox::No, this);
  // No is the default: a stray Enter keeps the update going.
  box.setDefaultButton(QMessageBox::No);
  // Escape also answers No.
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

void CKelvor_MCU_Update_UtilityDlg::SetUpdateTimer() {
  // The old timer is killed first, so only one Qt timer id is held, and 0 means unarmed.
  KillUpdateTimer();
  // Qt's 0 ms timer, like the window timer, fires once pending events are handled.
  m_updateTimerQtId = startTimer(0);
}

void CKelvor_MCU_Update_UtilityDlg::KillUpdateTimer() {
  // Does nothing when unarmed, so the logic may stop the timer any number of times.
  if (m_updateTimerQtId == 0) return;
  killTimer(m_updateTimerQtId);
  m_updateTimerQtId = 0;
}

// reject() goes through done(), which puts teardown off while a handler is on the stack.
void CKelvor_MCU_Update_UtilityDlg::Cancel() { reject(); }

void CKelvor_MCU_Update_UtilityDlg::ShowMessage(const std::string& text) {
  const QString shown = QString::fromLocal8Bit(text.data(), qsizetype(text.size()));
  // With the hook set, it receives the decoded text and no box is shown.
  if (MessageBoxHook) {
    MessageBoxHook(shown);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, ApplicationName(), shown, QMessageBox::Ok, this);
  box.exec();
}
