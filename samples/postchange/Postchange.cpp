/*
 * A small database client: a form with a grid, a host field and four buttons that connect, open a
 * query, post its changes and cancel them. ParseOptions fills the options, PostchangeMain sets the
 * code page and starts the GUI, and TPostchangeForm loads its components from FormText and binds
 * them by name. The buttons share one request and one query, so Connect and Open Query work on the
 * same objects that the destructor later closes.
 */
#include "samples/postchange/Postchange.h"

#include <cstdlib>
#include <iostream>

#include "client/ClientSockel.h"
#include "client/ConnectProps.h"
#include "client/DatasetMan.h"
#include "client/Request.h"
#include "platform/app/Application.h"
#include "platform/app/PasswordDialog.h"
#include "platform/classes/TextForm.h"
#include "platform/db/DataLinks.h"
#include "platform/gui/Controls.h"
#include "platform/gui/DBGrid.h"
#include "platform/gui/GuiApplication.h"
#include "platform/rtl/Exceptions.h"
#include "samples/common/StartChecks.h"

namespace kv::postchange {

// The object names here are a contract with the constructor, which looks ten of them up and raises
// if one is gone. The grid reads through DataSource1 from qry, and Request1 uses ClientSockel1.
// The static string keeps the returned reference valid.
const std::string& FormText() {
  static const std::string text = R"(object Form1: TForm
  Caption = 'Form1'
  ClientWidth = 595
  ClientHeight = 447
  object DBGrid1: TDBGrid
    Left = 24
    Top = 8
    Width = 553
    Height = 233
    DataSource = DataSource1
    Options = [dgEditing, dgAlwaysShowEditor, dgTitles, dgIndicator, dgColumnResize, dgColLines, dgRowLines, dgTabs, dgConfirmDelete, dgCancelOnExit]
  end
  object edhost: TEdit
    Left = 26
    Top = 247
    Width = 121
    Height = 21
  end
  object Button1: TButton
    Left = 26
    Top = 274
    Width = 75
    Height = 25
    Caption = 'Connect'
  end
  object Button2: TButton
    Left = 240
    Top = 247
    Width = 169
    Height = 25
    Caption = 'Open Query'
  end
  object Button3: TButton
    Left = 240
    Top = 278
    Width = 169
    Height = 25
    Caption = 'PostChange'
  end
  object Button4: TButton
    Left = 240
    Top = 309
    Width = 169
    Height = 25
    Caption = 'Cancel Update'
  end
  object Request1: TRequest
    BulkPacketSize = 40960
    ServerLock.Timeout = 0
    ServerLock.Interval = 15
    ServerLock.AutoRepeat = False
    ThreadModel = tmSingleSession
    ThreadCount = 1
    WaitCursor = -11
    TimeOut = 5
    Options = [doBlockOnRequest]
    Connected = False
    PingInterval = 0
    ClientEngine = ClientSockel1
    ConnectProp.Port = 8899
    MinCompressSize = 0
    LinkOption.LinkType = ntMainLink
    LinkOption.UseDB = True
  end
  object qry: TQueryMan
    UpdateOnChange = False
    OpenToInsert = False
    BusyTimeout = 0
    ServerView.Page = 0
    ServerView.ReadBlob = True
    ServerView.ReadCount = 0
    ServerView.Filtered = False
    AutoUid.UidFillTime = ufInsert
    AutoUid.Enabled = False
  end
  object ClientSockel1: TClientSockel
  end
  object DataSource1: TDataSource
    DataSet = qry
  end
end
)";
  return text;
}

namespace {

template <class T>
T* pcFind(gui::TForm* aForm, const char* aName) {
  // dynamic_cast gives null both for a missing component and for one of another class, so either
  // mistake in the form text is reported here by name instead of crashing at first use.
  auto* found = dynamic_cast<T*>(aForm->FindComponent(aName));
  if (!found) throw Exception(std::string("The form lacks ") + aName);
  return found;
}

}  // namespace

TPostchangeForm::TPostchangeForm(const TPostchangeOptions& aOptions) : form_(std::make_unique<gui::TForm>(nullptr)) {
  LoadForm(form_.get(), FormText());
  gui::TForm* f = form_.get();
  DBGrid1 = pcFind<gui::TDBGrid>(f, "DBGrid1");
  edhost = pcFind<gui::TEdit>(f, "edhost");
  Button1 = pcFind<gui::TButton>(f, "Button1");
  Button2 = pcFind<gui::TButton>(f, "Button2");
  Button3 = pcFind<gui::TButton>(f, "Button3");
  Button4 = pcFind<gui::TButton>(f, "Button4");
  Request1 = pcFind<TRequest>(f, "Request1");
  qry = pcFind<TQueryMan>(f, "qry");
  ClientSockel1 = pcFind<TClientSockel>(f, "ClientSockel1");
  DataSource1 = pcFind<TDataSource>(f, "DataSource1");
  // Settings that forms do not carry.
  qry->SetRequest(Request1);
  qry->SetRemoteData(false);
  // The host: this machine unless the command line names one.
  const std::string host = aOptions.Host.empty() ? LocalHostName() : aOptions.Host;
  Request1->ConnectProp()->SetHost(host);
  edhost->SetText(host);
  // A negative port means none was given, and the 8899 of the form text stays.
  if (aOptions.Port >= 0) Request1->ConnectProp()->SetPort(static_cast<uint32_t>(aOptions.Port));
  Request1->ConnectProp()->SetUserName(aOptions.UserName);
  // The handlers capture this, so the object must stay at its address for as long as form_ lives.
  Button1->OnClick = [this](TObject*) { Button1Click(); };
  Button2->OnClick = [this](TObject*) { Button2Click(); };
  Button3->OnClick = [this](TObject*) { Button3Click(); };
  Button4->OnClick = [this](TObject*) { Button4Click(); };
}

TPostchangeForm::~TPostchangeForm() {
  // The query is closed before its connection. Errors are swallowed because an exception leaving a
  // destructor ends the program.
  try {
    qry->Close();
    Request1->SetConnected(false);
  } catch (...) {}
  form_.reset();
}

void TPostchangeForm::Button1Click() {
  // The field is read at every Connect, so an edited host replaces the one from the command line.
  Request1->ConnectProp()->SetHost(edhost->Text());
  std::string password;
  const std::string user = Request1->ConnectProp()->UserName();
  // Refusing the dialog ends in Abort, which raises, so neither the password nor the connection is
  // touched.
  if (!PasswordDialog(Application().Title(), "Password for " + (user.empty() ? std::string("(no user)") : user) + ":",
                      password))
    Abort();
  Request1->ConnectProp()->SetPassword(password);
  Request1->Open(true);
}

void TPostchangeForm::Button2Click() {
  // Text, table and key field are set again on each press, and before Reopen, so that the query
  // opens with all three in place.
  qry->SQL()->SetText("select * from orders");
  qry->SetTableName("Orders");
  qry->SetkeyField("OrderNo");
  qry->Reopen();
}

void TPostchangeForm::Button3Click() { qry->PostChanges(true); }

void TPostchangeForm::Button4Click() { qry->CancelUpdates(); }

// ---- the program ---------------------------------------------------------------------

namespace {

void pcUsage(std::ostream& out) {
  out << "usage: postchange [--host NAME] [--port N] [--user NAME]\n"
      << "       (the password is asked at Connect)\n"
      << "Environment:\n"
      << "  KAVLON_CODEPAGE  the code page of texts (default CP949; UTF-8 to work in UTF-8):\n"
      << "                   the server must use the same one\n";
}

}  // namespace

// Returns 0 to go on, -1 after printing the help and 2 after an error; PostchangeMain turns -1
// into exit code 0. Options read before an error stay in aOptions.
int ParseOptions(int argc, char** argv, TPostchangeOptions& aOptions) {
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      // Takes the next argument and moves i past it, whatever it looks like: "--host --port" makes
      // "--port" the host.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw Exception("Missing value after " + arg);
        return argv[++i];
      };
      if (arg == "--host") {
        aOptions.Host = value();
      } else if (arg == "--port") {
        const std::string v = value();
        char* end = nullptr;
        const long port = std::strtol(v.c_str(), &end, 10);
        // *end catches trailing text such as "80x". A number too large for long comes back as
        // LONG_MAX and fails the range test, so the cast below cannot overflow.
        if (v.empty() || *end || port < 1 || port > 65535) throw Exception("Invalid port " + v);
        aOptions.Port = static_cast<int>(port);
      } else if (arg == "--user") {
        aOptions.UserName = value();
      } else if (arg == "--help" || arg == "-h") {
        pcUsage(std::cout);
        return -1;
      } else {
        throw Exception("Unknown option " + arg);
      }
    }
  } catch (const Exception& e) {
    std::cerr << "postchange: " << e.Message() << "\n";
    pcUsage(std::cerr);
    return 2;
  }
  return 0;
}

int PostchangeMain(int argc, char** argv) {
  TPostchangeOptions options;
  if (const int code = ParseOptions(argc, argv, options)) return code < 0 ? 0 : code;
  try {
    // Comes before the application and the form exist, so that all their texts are made in the
    // chosen code page.
    samples::ApplyCodePageSetting();
  } catch (const Exception& e) {
    std::cerr << "postchange: " << e.Message() << "\n";
    return 1;
  }
  try {
    // app is declared before form and so destroyed after it, as the widgets require. Qt's own
    // options such as -style never get this far, because ParseOptions rejects what it does not
    // know.
    gui::TGuiApplication app(argc, argv);
    TPostchangeForm form(options);
    form.Form1()->Show();
    return app.Run();
  } catch (const Exception& e) { std::cerr << "postchange: " << e.Message() << "\n"; } catch (const std::exception& e) {
    std::cerr << "postchange: " << e.what() << "\n";
  }
  // Reached only after one of the handlers above has printed its message; a normal run returns the
  // result of app.Run.
  return 1;
}

}  // namespace kv::postchange
