/*
 * Wraps Qt widgets as components that can be created and set by name. Each concrete control makes
 * its widget in the constructor and hands it to SetWidget, which places it on the owner form;
 * later property changes go straight to that widget. Bounds and captions are also kept in fields,
 * while the text of edits and memos lives in the widget alone. QtText converts text on the way in
 * and AnsiText on the way out. The registration at the end runs during static initialization.
 */
#include "platform/gui/Controls.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include "platform/app/Application.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/gui/GuiApplication.h"

namespace kv::gui {

// ---------------------------------------------------------------- TForm

TForm::TForm(TComponent* AOwner) : TComponent(AOwner), window_(new QWidget()) {}

TForm::~TForm() {
  // Done here because the inherited destructor runs only after the window is gone, and the window
  // would take its child widgets with it.
  DestroyComponents();
  delete window_.data();
}

void TForm::SetCaption(const std::string& Value) {
  caption_ = Value;
  window_->setWindowTitle(QtText(Value));
}

int TForm::ClientWidth() const { return window_->width(); }
void TForm::SetClientWidth(int Value) { window_->resize(Value, window_->height()); }
int TForm::ClientHeight() const { return window_->height(); }
void TForm::SetClientHeight(int Value) { window_->resize(window_->width(), Value); }

void TForm::Show() { window_->show(); }

void TForm::DoCreate() {
  // Calling an empty std::function would throw, so the handler is optional.
  if (OnCreate) OnCreate(this);
}

// ---------------------------------------------------------------- TControl

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {}

// The QPointer turns null when Qt has already destroyed the widget with its parent, so nothing is
// deleted twice.
TControl::~TControl() { delete widget_.data(); }

void TControl::SetWidget(QWidget* Widget) {
  widget_ = Widget;
  // With an owner that is not a form the widget keeps no parent and would show as a window of its
  // own.
  if (auto* form = dynamic_cast<TForm*>(Owner())) Widget->setParent(form->Window());
  Widget->setGeometry(left_, top_, width_, height_);
}

// The fields are kept even without a widget; SetWidget applies them when one arrives.
void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  left_ = ALeft;
  top_ = ATop;
  width_ = AWidth;
  height_ = AHeight;
  if (widget_) widget_->setGeometry(left_, top_, width_, height_);
}

// ---------------------------------------------------------------- the controls

TButton::TButton(TComponent* AOwner) : TControl(AOwner) {
  auto* button = new QPushButton();
  SetWidget(button);
  // The connection ends with the button widget, which the TControl destructor deletes, so the
  // captured pointer is not used after that.
  QObject::connect(button, &QPushButton::clicked, [this] {
    // Qt must not see exceptions: a failing handler is shown like any other.
    try {
      if (OnClick) OnClick(this);
    } catch (...) { Application().HandleException(std::current_exception()); }
  });
}

QPushButton* TButton::Button() const { return static_cast<QPushButton*>(Widget()); }

void TButton::SetCaption(const std::string& Value) {
  caption_ = Value;
  Button()->setText(QtText(Value));
}

// Goes through Qt's own click, so it takes the same path as the mouse, including the exception
// handling, and does nothing on a disabled button.
void TButton::Click() { Button()->click(); }

TEdit::TEdit(TComponent* AOwner) : TControl(AOwner) { SetWidget(new QLineEdit()); }

QLineEdit* TEdit::Edit() const { return static_cast<QLineEdit*>(Widget()); }
std::string TEdit::Text() const { return AnsiText(Edit()->text()); }
void TEdit::SetText(const std::string& Value) { Edit()->setText(QtText(Value)); }

TMemo::TMemo(TComponent* AOwner) : TControl(AOwner) { SetWidget(new QPlainTextEdit()); }

QPlainTextEdit* TMemo::Memo() const { return static_cast<QPlainTextEdit*>(Widget()); }

std::vector<std::string> TMemo::Lines() const {
  std::vector<std::string> lines;
  const QString text = Memo()->toPlainText();
  // Splitting an empty text would give one empty line instead of none.
  if (text.isEmpty()) return lines;
  for (const QString& line : text.split(QLatin1Char('\n'))) lines.push_back(AnsiText(line));
  // A last line break starts no line of its own.
  if (text.endsWith(QLatin1Char('\n'))) lines.pop_back();
  return lines;
}

void TMemo::SetLines(const std::vector<std::string>& Value) {
  QStringList lines;
  for (const std::string& line : Value) lines << QtText(line);
  Memo()->setPlainText(lines.join(QLatin1Char('\n')));
}

TLabel::TLabel(TComponent* AOwner) : TControl(AOwner) {
  auto* label = new QLabel();
  SetWidget(label);
}

QLabel* TLabel::Label() const { return static_cast<QLabel*>(Widget()); }

void TLabel::SetCaption(const std::string& Value) {
  caption_ = Value;
  Label()->setText(QtText(Value));
  // A label sizes itself to its caption.
  Label()->adjustSize();
  // Writes the size Qt chose back into the fields, so Width and Height report it. A size set
  // before the caption is replaced.
  SetBounds(Left(), Top(), Label()->width(), Label()->height());
}

namespace {
// The second argument names the base class, so the geometry properties are registered once, on
// TControl.
[[maybe_unused]] const bool controlsRegistered = [] {
  RegisterClass<TForm>("TForm", "TComponent")
      .String("Caption", &TForm::Caption, &TForm::SetCaption)
      .Int("ClientWidth", &TForm::ClientWidth, &TForm::SetClientWidth)
      .Int("ClientHeight", &TForm::ClientHeight, &TForm::SetClientHeight);
  RegisterClass<TControl>("TControl", "TComponent")
      .Int("Left", &TControl::Left, &TControl::SetLeft)
      .Int("Top", &TControl::Top, &TControl::SetTop)
      .Int("Width", &TControl::Width, &TControl::SetWidth)
      .Int("Height", &TControl::Height, &TControl::SetHeight);
  RegisterClass<TButton>("TButton", "TControl").String("Caption", &TButton::Caption, &TButton::SetCaption);
  RegisterClass<TEdit>("TEdit", "TControl").String("Text", &TEdit::Text, &TEdit::SetText);
  RegisterClass<TMemo>("TMemo", "TControl").Strings("Lines", &TMemo::Lines, &TMemo::SetLines);
  RegisterClass<TLabel>("TLabel", "TControl").String("Caption", &TLabel::Caption, &TLabel::SetCaption);
  return true;
}();
}  // namespace

}  // namespace kv::gui
