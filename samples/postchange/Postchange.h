#pragma once
// Postchange, the sample update client: a form with a grid over a query of
// the sample database server's orders. "Connect" logs in (the password is
// asked in a dialog), "Open Query" opens the orders, the grid edits and
// deletes them locally, "PostChange" sends the changes and "Cancel Update"
// drops them without asking the server.
#include <memory>
#include <string>

namespace kv {
class TClientSockel;
class TDataSource;
class TQueryMan;
class TRequest;
}  // namespace kv

namespace kv::gui {
class TButton;
class TDBGrid;
class TEdit;
class TForm;
}  // namespace kv::gui

namespace kv::postchange {

struct TPostchangeOptions {
  std::string Host;  // empty: this machine's host name
  int Port = -1;     // -1: the form's port
  std::string UserName;
};

// The components of the form as a text form.
const std::string& FormText();

// The main form, Form1, and its components, read from FormText.
class TPostchangeForm {
public:
  explicit TPostchangeForm(const TPostchangeOptions& aOptions);
  // Closes the connection, then frees the components.
  ~TPostchangeForm();
  TPostchangeForm(const TPostchangeForm&) = delete;
  TPostchangeForm& operator=(const TPostchangeForm&) = delete;

  gui::TForm* Form1() const { return form_.get(); }
  gui::TDBGrid* DBGrid1 = nullptr;
  gui::TEdit* edhost = nullptr;
  gui::TButton* Button1 = nullptr;
  gui::TButton* Button2 = nullptr;
  gui::TButton* Button3 = nullptr;
  gui::TButton* Button4 = nullptr;
  TRequest* Request1 = nullptr;
  TQueryMan* qry = nullptr;
  TClientSockel* ClientSockel1 = nullptr;
  TDataSource* DataSource1 = nullptr;

  // Connect: the host from edhost, the password from a dialog, then a login.
  void Button1Click();
  // Open Query: the orders, keyed by OrderNo for the table Orders.
  void Button2Click();
  // PostChange: the changes to the server, committed locally on success.
  void Button3Click();
  // Cancel Update: the local changes dropped.
  void Button4Click();

private:
  std::unique_ptr<gui::TForm> form_;
};

// Parses --host, --port and --user (and --help). Returns 0 to go on, -1
// when the usage was asked for and shown, 2 for bad options (with why).
int ParseOptions(int argc, char** argv, TPostchangeOptions& aOptions);

int PostchangeMain(int argc, char** argv);

}  // namespace kv::postchange
