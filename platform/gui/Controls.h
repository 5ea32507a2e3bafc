#pragma once
// The controls of a window program's form, as components that text forms
// create and set: the form itself (the root), buttons, edit boxes, memos and
// labels, each holding its Qt widget. Texts are the system's (ANSI code
// page) and are shown converted. Geometry is in pixels within the form's
// client area.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "platform/classes/Component.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace kv::gui {

using TNotifyEvent = std::function<void(TObject* Sender)>;

// A form: a top-level window whose client area holds the form's controls.
class TForm : public TComponent {
public:
  explicit TForm(TComponent* AOwner);
  // Frees the controls before the window.
  ~TForm() override;
  std::string ClassName() const override { return "TForm"; }

  QWidget* Window() const { return window_; }
  std::string Caption() const { return caption_; }
  void SetCaption(const std::string& Value);
  int ClientWidth() const;
  void SetClientWidth(int Value);
  int ClientHeight() const;
  void SetClientHeight(int Value);

  void Show();
  // Runs OnCreate (the program calls it once the form is read).
  void DoCreate();
  TNotifyEvent OnCreate;

private:
  QPointer<QWidget> window_;
  std::string caption_;
};

// A control placed on its owner form.
class TControl : public TComponent {
public:
  explicit TControl(TComponent* AOwner);
  ~TControl() override;

  QWidget* Widget() const { return widget_; }
  int Left() const { return left_; }
  void SetLeft(int Value) { SetBounds(Value, top_, width_, height_); }
  int Top() const { return top_; }
  void SetTop(int Value) { SetBounds(left_, Value, width_, height_); }
  int Width() const { return width_; }
  void SetWidth(int Value) { SetBounds(left_, top_, Value, height_); }
  int Height() const { return height_; }
  void SetHeight(int Value) { SetBounds(left_, top_, width_, Value); }
  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);

protected:
  // Takes the widget and puts it on the owner form's client area.
  void SetWidget(QWidget* Widget);

private:
  QPointer<QWidget> widget_;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
};

class TButton : public TControl {
public:
  explicit TButton(TComponent* AOwner);
  std::string ClassName() const override { return "TButton"; }
  QPushButton* Button() const;
  std::string Caption() const { return caption_; }
  void SetCaption(const std::string& Value);
  void Click();
  TNotifyEvent OnClick;

private:
  std::string caption_;
};

class TEdit : public TControl {
public:
  explicit TEdit(TComponent* AOwner);
  std::string ClassName() const override { return "TEdit"; }
  QLineEdit* Edit() const;
  std::string Text() const;
  void SetText(const std::string& Value);
};

class TMemo : public TControl {
public:
  explicit TMemo(TComponent* AOwner);
  std::string ClassName() const override { return "TMemo"; }
  QPlainTextEdit* Memo() const;
  // The lines as the memo holds them now.
  std::vector<std::string> Lines() const;
  void SetLines(const std::vector<std::string>& Value);
};

class TLabel : public TControl {
public:
  explicit TLabel(TComponent* AOwner);
  std::string ClassName() const override { return "TLabel"; }
  QLabel* Label() const;
  std::string Caption() const { return caption_; }
  void SetCaption(const std::string& Value);

private:
  std::string caption_;
};

}  // namespace kv::gui
