// Build-time tool: reads the DIALOGEX and STRINGTABLE blocks of the utility's
// resource script and writes them as the Qt window's template table, so that
// the script stays the one source of the dialogs' layout.
//
//   rc_to_qt INPUT.rc OUTPUT.cpp
//
// It understands the subset the script uses, one statement per line: the
// control statements LTEXT, RTEXT, CTEXT, GROUPBOX, PUSHBUTTON, DEFPUSHBUTTON,
// EDITTEXT, ICON and CONTROL (classes "msctls_progress32" and "Button" with
// BS_AUTOCHECKBOX), style expressions of names joined by '|' with NOT, and
// the dialog lines STYLE, EXSTYLE, CAPTION and FONT. Anything else inside a
// dialog is an error, so a layout the Qt window cannot show fails the build.
// Identifiers are written out by name; the output compiles against resource.h.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Token {
  enum Kind { Word, Number, Text, Comma, Bar } kind;
  std::string value;
};

std::vector<Token> Tokenize(const std::string& line, int line_number) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
      break;
    } else if (c == ',') {
      tokens.push_back({Token::Comma, ","});
      ++i;
    } else if (c == '|') {
      tokens.push_back({Token::Bar, "|"});
      ++i;
    } else if (c == '"') {
      // "" stands for one quote inside a resource text.
      std::string text;
      ++i;
      for (;;) {
        if (i >= line.size()) throw std::runtime_error("line " + std::to_string(line_number) + ": unterminated text");
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            text += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        text += line[i++];
      }
      tokens.push_back({Token::Text, text});
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      size_t j = i + 1;
      while (j < line.size() && std::isalnum(static_cast<unsigned char>(line[j]))) ++j;
      tokens.push_back({Token::Number, line.substr(i, j - i)});
      i = j;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i + 1;
      while (j < line.size() && (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '_')) ++j;
      tokens.push_back({Token::Word, line.substr(i, j - i)});
      i = j;
    } else {
      throw std::runtime_error("line " + std::to_string(line_number) + ": unexpected '" + std::string(1, c) + "'");
    }
  }
  return tokens;
}

// The comma-separated fields of a statement after its keyword; a style
// expression stays one field of several tokens.
std::vector<std::vector<Token>> Fields(const std::vector<Token>& tokens, size_t from) {
  std::vector<std::vector<Token>> fields(1);
  for (size_t i = from; i < tokens.size(); ++i) {
    if (tokens[i].kind == Token::Comma) {
      fields.emplace_back();
    } else {
      fields.back().push_back(tokens[i]);
    }
  }
  if (fields.size() == 1 && fields[0].empty()) fields.clear();
  return fields;
}

// A style expression: the names set and the names cleared with NOT.
struct Style {
  std::set<std::string> set;
  std::set<std::string> cleared;
};

Style ParseStyle(const std::vector<Token>& field) {
  Style style;
  bool negate = false;
  for (const Token& token : field) {
    if (token.kind == Token::Bar) continue;
    if (token.kind == Token::Word && token.value == "NOT") {
      negate = true;
      continue;
    }
    (negate ? style.cleared : style.set).insert(token.value);
    negate = false;
  }
  return style;
}

std::string CString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string One(const std::vector<Token>& field, const char* what, int line_number) {
  if (field.size() != 1) throw std::runtime_error("line " + std::to_string(line_number) + ": expected " + what);
  return field[0].value;
}

struct Control {
  std::string kind, id, text, icon = "0";
  std::string x, y, cx, cy;
  std::vector<std::string> flags;
};

Control ParseControl(const std::vector<Token>& tokens, int line_number) {
  const std::string keyword = tokens[0].value;
  const auto fields = Fields(tokens, 1);
  auto field = [&](size_t index, const char* what) {
    if (index >= fields.size()) throw std::runtime_error("line " + std::to_string(line_number) + ": missing " + what);
    return One(fields[index], what, line_number);
  };
  Control control;
  Style style;
  // Defaults of each statement, as the resource compiler applies them.
  bool tab_stop = false, border = false;
  size_t geometry = 2;
  if (keyword == "LTEXT" || keyword == "RTEXT" || keyword == "CTEXT" || keyword == "GROUPBOX" ||
      keyword == "PUSHBUTTON" || keyword == "DEFPUSHBUTTON") {
    control.text = CString(field(0, "text"));
    control.id = field(1, "identifier");
    control.kind = keyword == "LTEXT"           ? "LeftText"
                   : keyword == "RTEXT"         ? "RightText"
                   : keyword == "CTEXT"         ? "LeftText"
                   : keyword == "GROUPBOX"      ? "GroupBox"
                   : keyword == "PUSHBUTTON"    ? "PushButton"
                                                : "DefPushButton";
    if (keyword == "CTEXT") throw std::runtime_error("line " + std::to_string(line_number) + ": CTEXT has no Qt form here");
    tab_stop = keyword == "PUSHBUTTON" || keyword == "DEFPUSHBUTTON";
    if (fields.size() > 6) style = ParseStyle(fields[6]);
  } else if (keyword == "EDITTEXT") {
    control.kind = "Edit";
    control.text = "\"\"";
    control.id = field(0, "identifier");
    geometry = 1;
    tab_stop = border = true;
    if (fields.size() > 5) style = ParseStyle(fields[5]);
  } else if (keyword == "ICON") {
    control.kind = "Icon";
    control.text = "nullptr";
    control.icon = field(0, "icon");
    control.id = field(1, "identifier");
    if (fields.size() > 6) style = ParseStyle(fields[6]);
  } else if (keyword == "CONTROL") {
    control.text = CString(field(0, "text"));
    control.id = field(1, "identifier");
    const std::string window_class = field(2, "class");
    style = ParseStyle(fields.at(3));
    geometry = 4;
    if (window_class == "msctls_progress32") {
      control.kind = "ProgressBar";
      control.text = "nullptr";
    } else if (window_class == "Button" && style.set.count("BS_AUTOCHECKBOX")) {
      control.kind = "AutoCheckBox";
    } else {
      throw std::runtime_error("line " + std::to_string(line_number) + ": control class " + window_class +
                               " has no Qt form here");
    }
  } else {
    throw std::runtime_error("line " + std::to_string(line_number) + ": unknown statement " + keyword);
  }
  control.x = field(geometry, "x");
  control.y = field(geometry + 1, "y");
  control.cx = field(geometry + 2, "width");
  control.cy = field(geometry + 3, "height");

  if (style.set.count("WS_TABSTOP")) tab_stop = true;
  if (style.cleared.count("WS_TABSTOP")) tab_stop = false;
  if (style.set.count("WS_BORDER")) border = true;
  if (style.cleared.count("WS_BORDER")) border = false;
  if (tab_stop) control.flags.push_back("kTabStop");
  if (border) control.flags.push_back("kBorder");
  if (style.set.count("ES_READONLY")) control.flags.push_back("kReadOnly");
  if (style.set.count("ES_AUTOHSCROLL")) control.flags.push_back("kAutoHScroll");
  if (style.cleared.count("WS_VISIBLE")) control.flags.push_back("kHidden");
  if (style.set.count("SS_NOPREFIX")) control.flags.push_back("kNoPrefix");
  return control;
}

struct Dialog {
  std::string id, caption, font_face, font_points, cx, cy;
  std::vector<std::string> flags;
  std::vector<Control> controls;
};

// IDD_MAIN -> kMainDialogTemplate
std::string TemplateName(const std::string& id) {
  std::string name = id.rfind("IDD_", 0) == 0 ? id.substr(4) : id;
  for (size_t i = 0; i < name.size(); ++i) {
    name[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(name[i]))
                                       : std::tolower(static_cast<unsigned char>(name[i])));
  }
  return "k" + name + "DialogTemplate";
}

std::string Joined(const std::vector<std::string>& flags) {
  if (flags.empty()) return "0";
  std::string out;
  for (const std::string& flag : flags) out += (out.empty() ? "" : " | ") + flag;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: rc_to_qt INPUT.rc OUTPUT.cpp\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    std::vector<Dialog> dialogs;
    std::vector<std::pair<std::string, std::string>> strings;
    enum { Top, DialogHead, DialogBody, StringHead, StringBody } where = Top;
    std::string line;
    int line_number = 0;
    while (std::getline(in, line)) {
      ++line_number;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] == '#') continue;  // preprocessor lines
      const std::vector<Token> tokens = Tokenize(line, line_number);
      if (tokens.empty()) continue;
      const std::string& first = tokens[0].value;
      switch (where) {
        case Top:
          if (tokens.size() >= 2 && tokens[1].value == "DIALOGEX") {
            const auto fields = Fields(tokens, 2);
            if (fields.size() != 4) throw std::runtime_error("line " + std::to_string(line_number) + ": DIALOGEX x, y, cx, cy");
            Dialog dialog;
            dialog.id = first;
            dialog.cx = One(fields[2], "width", line_number);
            dialog.cy = One(fields[3], "height", line_number);
            dialogs.push_back(dialog);
            where = DialogHead;
          } else if (first == "STRINGTABLE") {
            where = StringHead;
          }
          break;
        case DialogHead: {
          Dialog& dialog = dialogs.back();
          if (first == "BEGIN") {
            where = DialogBody;
          } else if (first == "STYLE") {
            const Style style = ParseStyle(Fields(tokens, 1).at(0));
            if (style.set.count("WS_MINIMIZEBOX")) dialog.flags.push_back("kMinimizeBox");
          } else if (first == "CAPTION") {
            dialog.caption = CString(One(Fields(tokens, 1).at(0), "caption", line_number));
          } else if (first == "FONT") {
            const auto fields = Fields(tokens, 1);
            dialog.font_points = One(fields.at(0), "point size", line_number);
            dialog.font_face = CString(One(fields.at(1), "face", line_number));
          } else if (first != "EXSTYLE") {
            throw std::runtime_error("line " + std::to_string(line_number) + ": unknown dialog statement " + first);
          }
          break;
        }
        case DialogBody:
          if (first == "END") {
            where = Top;
          } else {
            dialogs.back().controls.push_back(ParseControl(tokens, line_number));
          }
          break;
        case StringHead:
          if (first != "BEGIN") throw std::runtime_error("line " + std::to_string(line_number) + ": BEGIN expected");
          where = StringBody;
          break;
        case StringBody:
          if (first == "END") {
            where = Top;
          } else {
            const auto fields = Fields(tokens, 0);
            if (tokens.size() < 2 || tokens[1].kind != Token::Text) {
              throw std::runtime_error("line " + std::to_string(line_number) + ": IDENTIFIER \"text\" expected");
            }
            strings.emplace_back(first, tokens[1].value);
          }
          break;
      }
    }
    if (where != Top) throw std::runtime_error("unterminated block at the end of the script");
    if (dialogs.empty()) throw std::runtime_error("no DIALOGEX in the script");

    std::ostringstream out;
    out << "// Generated at build time from the resource script by rc_to_qt; do not edit.\n"
        << "#include \"Kelvor_MCU_Update_Utility_rc.h\"\n\n"
        << "namespace kelvor::ui {\nnamespace {\n\n";
    for (const Dialog& dialog : dialogs) {
      out << "const ControlTemplate k" << dialog.id << "Controls[] = {\n";
      for (const Control& c : dialog.controls) {
        out << "    {ControlKind::" << c.kind << ", " << c.id << ", \"" << c.id << "\", " << c.text << ", " << c.x
            << ", " << c.y << ", " << c.cx << ", " << c.cy << ", " << Joined(c.flags) << ", " << c.icon << "},\n";
      }
      out << "};\n\n";
    }
    out << "}  // namespace\n\n";
    for (const Dialog& dialog : dialogs) {
      out << "const DialogTemplate " << TemplateName(dialog.id) << "{\n    " << dialog.id << ", " << dialog.caption
          << ", " << dialog.cx << ", " << dialog.cy << ", " << dialog.font_face << ", " << dialog.font_points << ", "
          << Joined(dialog.flags) << ", k" << dialog.id << "Controls};\n\n";
    }
    out << "namespace {\n\nconst ResourceString kStrings[] = {\n";
    for (const auto& [id, text] : strings) out << "    {" << id << ", " << CString(text) << "},\n";
    if (strings.empty()) out << "    {0, \"\"},\n";
    out << "};\n\n}  // namespace\n\n"
        << "const std::span<const ResourceString> kStringTable(kStrings, " << strings.size() << ");\n\n"
        << "}  // namespace kelvor::ui\n";

    // Rewrite only on change, so that an unchanged script rebuilds nothing.
    const std::string text = out.str();
    std::ifstream previous(argv[2], std::ios::binary);
    const std::string old((std::istreambuf_iterator<char>(previous)), std::istreambuf_iterator<char>());
    if (old != text) {
      std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
      file << text;
      if (!file) throw std::runtime_error(std::string("cannot write ") + argv[2]);
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << argv[1] << ": " << error.what() << "\n";
    return 1;
  }
}
