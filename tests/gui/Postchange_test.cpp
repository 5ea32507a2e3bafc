// The update client's window, driven by clicks and keys against the sample
// database server on an ephemeral port: connect, open the orders into the
// grid, edit a cell and delete a row, post the changes and find them in the
// database; cancel drops local edits without a word to the server; a refused
// connect is shown and the window stays usable.
#include "samples/postchange/Postchange.h"

#include <QAbstractItemView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QtTest/QTest>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "client/ClientSockel.h"
#include "client/ConnectProps.h"
#include "client/DatasetMan.h"
#include "client/Request.h"
#include "platform/app/PasswordDialog.h"
#include "platform/db/DataLinks.h"
#include "platform/gui/Controls.h"
#include "platform/gui/DBGrid.h"
#include "sql/DBTables.h"
#include "sql/Session.h"
#include "samples/common/UsersFile.h"
#include "samples/tabulon/Tabulon.h"
#include "server/Server.h"
#include "server/User.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using namespace kv::postchange;

namespace {

// The sample database server on its own copy of the database; counts the
// packets it receives.
class Server {
public:
  Server() {
    Session().SetActive(false);
    tabulon::TTabulonOptions options;
    options.Port = 0;
    options.UsersFile = dir_.File("tabulon.users");
    options.DatabaseFile = dir_.File("DBDEMOS.db");
    options.SampleDatabase = KAVLON_DEMO_DB;
    password_ = *samples::TUsersFile(options.UsersFile).CreateWithAdmin();
    app_ = std::make_unique<tabulon::TTabulon>(options, nullptr);
    // The users that log in, to wait for their logouts to end.
    TkvOnUserLogin login = app_->Server()->OnUserLogin;
    app_->Server()->OnUserLogin = [this, login](TObject* aSender, TkvUser* aUser, const std::string& aName,
                                                const std::string& aPassword, TkvParams* aClient, TkvParams* aParams,
                                                bool& aUseDB, bool& aAccept) {
      login(aSender, aUser, aName, aPassword, aClient, aParams, aUseDB, aAccept);
      std::lock_guard lock(usersLock_);
      if (aAccept) users_.push_back(aUser->shared_from_this());
    };
    app_->Open();
  }
  ~Server() {
    // The clients' logouts are through (their sessions closed) before the
    // server goes.
    EXPECT_TRUE(kvtest::PumpUntil([this] {
      std::lock_guard lock(usersLock_);
      for (const auto& user : users_)
        if (!user->Finalized()) return false;
      return true;
    }));
    users_.clear();
    app_.reset();
    Session().SetActive(false);
  }
  // Counts the packets the server receives from now on (a stream hook
  // leaves logins to the login handler alone: set it once logged in).
  void CountPackets() {
    app_->Server()->OnStream = [this](TObject*, TkvUser*, bool aSend, TStream*, TStream*&) {
      if (!aSend) ++received;
    };
  }
  int Port() const { return app_->Port(); }
  const std::string& Password() const { return password_; }
  std::atomic<int> received{0};

private:
  kvtest::TempDir dir_;
  std::string password_;
  std::unique_ptr<tabulon::TTabulon> app_;
  std::mutex usersLock_;
  std::vector<std::shared_ptr<TkvUser>> users_;
};

// Answers the password prompt with a password, counting the prompts.
class PasswordAnswer {
public:
  explicit PasswordAnswer(std::string aPassword) {
    previous_ = SetPasswordDialogHandler([this, aPassword](const std::string&, const std::string&, std::string& p) {
      ++asked;
      p = aPassword;
      return true;
    });
  }
  ~PasswordAnswer() { SetPasswordDialogHandler(previous_); }
  int asked = 0;

private:
  TPasswordDialogHandler previous_;
};

// The orders' status by number, as the database holds them.
std::map<int, std::string> StoredStatus() {
  TQuery q;
  q.SetDatabaseName(tabulon::kDemoAlias);
  q.SQL()->SetText("SELECT OrderNo, Status FROM orders");
  q.Open();
  std::map<int, std::string> rows;
  for (q.First(); !q.Eof(); q.Next()) rows[q.FieldByName("OrderNo")->AsInteger()] = q.FieldByName("Status")->AsString();
  return rows;
}

int Column(gui::TDBGrid& aGrid, const std::string& aTitle) {
  for (int c = 0; c < aGrid.ColumnCount(); ++c)
    if (aGrid.ColumnTitle(c) == aTitle) return c;
  ADD_FAILURE() << "no column " << aTitle;
  return 0;
}

int RowOf(gui::TDBGrid& aGrid, int aOrder) {
  const int c = Column(aGrid, "OrderNo");
  for (int r = 0; r < aGrid.RowCount(); ++r)
    if (aGrid.CellText(r, c) == std::to_string(aOrder)) return r;
  return -1;
}

void Click(gui::TButton* aButton) { QTest::mouseClick(aButton->Button(), Qt::LeftButton); }

// Types a text into a cell of the grid as a user does: the cell's editor,
// the keys, Enter.
void TypeInto(gui::TDBGrid& aGrid, int aRow, int aColumn, const QString& aText,
              std::function<bool()> aTaken = nullptr) {
  QTableView* view = aGrid.View();
  const QModelIndex index = view->model()->index(aRow, aColumn);
  view->setCurrentIndex(index);
  view->edit(index);
  auto openEditor = [&]() -> QLineEdit* {
    for (QLineEdit* e : view->viewport()->findChildren<QLineEdit*>())
      if (!e->isHidden() && e->geometry().intersects(view->visualRect(index))) return e;
    return nullptr;
  };
  QLineEdit* editor = openEditor();
  ASSERT_NE(editor, nullptr);
  editor->selectAll();
  // (keyClicks knows ASCII keys only; other characters come as the text of
  // a key the keyboard has no name for, as an input method gives them.)
  for (QChar c : aText) {
    if (c.unicode() < 0x80) QTest::keyClick(editor, c.toLatin1());
    else QTest::sendKeyEvent(QTest::Click, editor, Qt::Key_unknown, QString(c), Qt::NoModifier);
  }
  QTest::keyClick(editor, Qt::Key_Return);
  // The view commits the editor's text on its next turn.
  if (!aTaken) aTaken = [&] { return index.data().toString() == aText; };
  EXPECT_TRUE(kvtest::PumpUntil(aTaken));
}

TPostchangeOptions OptionsFor(int aPort) {
  TPostchangeOptions options;
  options.Host = "127.0.0.1";
  options.Port = aPort;
  options.UserName = "admin";
  return options;
}

}  // namespace

// The form as the text form makes it: captions, geometry and the request's
// and grid's settings.
TEST(Postchange, FormHoldsItsComponentsAndSettings) {
  TPostchangeForm form(TPostchangeOptions{});
  EXPECT_EQ(form.Form1()->Caption(), "Form1");
  EXPECT_EQ(form.Form1()->ClientWidth(), 595);
  EXPECT_EQ(form.Form1()->ClientHeight(), 447);
  EXPECT_EQ(form.edhost->Text(), LocalHostName());
  EXPECT_EQ(form.Request1->ConnectProp()->Host(), LocalHostName());
  EXPECT_EQ(form.Request1->ConnectProp()->Port(), 8899u);
  EXPECT_EQ(form.Request1->BulkPacketSize(), 40960u);
  EXPECT_EQ(form.Request1->ThreadModel(), tmSingleSession);
  EXPECT_EQ(form.Request1->TimeOut(), 5);
  EXPECT_TRUE(form.Request1->Options().Contains(doBlockOnRequest));
  EXPECT_TRUE(form.Request1->LinkOption()->UseDB());
  EXPECT_EQ(form.Request1->ClientEngine(), form.ClientSockel1);
  EXPECT_EQ(form.DataSource1->DataSet(), form.qry);
  EXPECT_EQ(form.DBGrid1->DataSource(), form.DataSource1);
  const QRect grid = form.DBGrid1->View()->geometry();
  EXPECT_EQ(grid, QRect(24, 8, 553, 233));
  EXPECT_TRUE(form.DBGrid1->Options().Contains(gui::dgConfirmDelete));
  EXPECT_FALSE(form.DBGrid1->Options().Contains(gui::dgRowSelect));
  EXPECT_TRUE(form.DBGrid1->View()->editTriggers().testFlag(QAbstractItemView::AnyKeyPressed));
  EXPECT_EQ(form.Button1->Button()->text(), QStringLiteral("Connect"));
  EXPECT_EQ(form.Button1->Button()->geometry(), QRect(26, 274, 75, 25));
  EXPECT_EQ(form.Button2->Button()->text(), QStringLiteral("Open Query"));
  EXPECT_EQ(form.Button3->Button()->text(), QStringLiteral("PostChange"));
  EXPECT_EQ(form.Button4->Button()->geometry(), QRect(240, 309, 169, 25));
  EXPECT_EQ(form.edhost->Edit()->geometry(), QRect(26, 247, 121, 21));

  char prog[] = "postchange", h[] = "--host", hv[] = "db.example", p[] = "--port", pv[] = "9001", u[] = "--user",
       uv[] = "clerk";
  char* argv[] = {prog, h, hv, p, pv, u, uv, nullptr};
  TPostchangeOptions parsed;
  ASSERT_EQ(ParseOptions(7, argv, parsed), 0);
  TPostchangeForm named(parsed);
  EXPECT_EQ(named.edhost->Text(), "db.example");
  EXPECT_EQ(named.Request1->ConnectProp()->Port(), 9001u);
  EXPECT_EQ(named.Request1->ConnectProp()->UserName(), "clerk");
  char pw[] = "--password";
  char* bad[] = {prog, pw, uv, nullptr};
  TPostchangeOptions ignored;
  EXPECT_EQ(ParseOptions(3, bad, ignored), 2);
}

TEST(Postchange, EditsAndDeletesInTheGridReachTheDatabase) {
  Server server;
  kvtest::ScriptedDialogs boxes;  // confirms the delete
  PasswordAnswer password(server.Password());
  TPostchangeForm form(OptionsFor(server.Port()));
  form.Form1()->Show();

  Click(form.Button1);
  ASSERT_EQ(boxes.Count(), 0u) << boxes.Shown().front().text;
  ASSERT_TRUE(form.Request1->Connected());
  EXPECT_EQ(password.asked, 1);

  Click(form.Button2);
  gui::TDBGrid& grid = *form.DBGrid1;
  ASSERT_EQ(grid.RowCount(), 200);
  const int status = Column(grid, "Status");

  const int edited = RowOf(grid, 1003);
  ASSERT_GE(edited, 0);
  TypeInto(grid, edited, status, QStringLiteral("checked"));
  EXPECT_EQ(grid.CellText(edited, status), "checked");
  EXPECT_EQ(form.qry->FieldByName("Status")->AsString(), "checked");

  const int deleted = RowOf(grid, 1004);
  ASSERT_GE(deleted, 0);
  grid.View()->setCurrentIndex(grid.View()->model()->index(deleted, 0));
  QTest::keyClick(grid.View(), Qt::Key_Delete, Qt::ControlModifier);
  ASSERT_EQ(boxes.Count(), 1u);
  EXPECT_EQ(boxes.Shown()[0].text, "Delete record?");
  EXPECT_EQ(grid.RowCount(), 199);
  EXPECT_EQ(RowOf(grid, 1004), -1);
  // Nothing is stored before PostChange.
  EXPECT_NE(StoredStatus()[1003], "checked");
  EXPECT_EQ(StoredStatus().count(1004), 1u);

  Click(form.Button3);
  EXPECT_EQ(boxes.Count(), 1u);
  const std::map<int, std::string> stored = StoredStatus();
  EXPECT_EQ(stored.size(), 199u);
  EXPECT_EQ(stored.at(1003), "checked");
  EXPECT_EQ(stored.count(1004), 0u);
  EXPECT_FALSE(form.qry->NeedToSave());
}

// A character the code page (CP949) cannot hold, typed into a cell, is shown
// as an error naming the field; the record and the database keep their text.
TEST(Postchange, TextTheCodePageLacksIsRefusedInTheGrid) {
  Server server;
  kvtest::ScriptedDialogs boxes;
  PasswordAnswer password(server.Password());
  TPostchangeForm form(OptionsFor(server.Port()));
  Click(form.Button1);
  ASSERT_TRUE(form.Request1->Connected());
  Click(form.Button2);
  gui::TDBGrid& grid = *form.DBGrid1;
  ASSERT_EQ(grid.RowCount(), 200);
  const int status = Column(grid, "Status");
  const int row = RowOf(grid, 1007);
  const std::string before = grid.CellText(row, status);
  TypeInto(grid, row, status, QString::fromUtf8("caf\xC3\xA9"), [&] { return boxes.Count() > 0; });
  ASSERT_EQ(boxes.Count(), 1u);
  EXPECT_NE(boxes.Shown()[0].text.find("field 'Status'"), std::string::npos) << boxes.Shown()[0].text;
  EXPECT_EQ(grid.CellText(row, status), before);
  EXPECT_FALSE(form.qry->NeedToSave());
  Click(form.Button3);
  EXPECT_EQ(StoredStatus().at(1007), before);
}

TEST(Postchange, CancelUpdateDropsLocalEditsWithoutAskingTheServer) {
  Server server;
  kvtest::ScriptedDialogs boxes;
  PasswordAnswer password(server.Password());
  TPostchangeForm form(OptionsFor(server.Port()));
  Click(form.Button1);
  ASSERT_TRUE(form.Request1->Connected());
  server.CountPackets();
  // What one opening of the query takes the server to receive.
  const int beforeOpen = server.received;
  Click(form.Button2);
  const int openPackets = server.received - beforeOpen;
  ASSERT_GT(openPackets, 0);
  gui::TDBGrid& grid = *form.DBGrid1;
  ASSERT_EQ(grid.RowCount(), 200);
  const int status = Column(grid, "Status");
  const int row = RowOf(grid, 1005);
  const std::string before = grid.CellText(row, status);
  TypeInto(grid, row, status, QStringLiteral("scratch"));
  grid.View()->setCurrentIndex(grid.View()->model()->index(RowOf(grid, 1006), 0));
  QTest::keyClick(grid.View(), Qt::Key_Delete, Qt::ControlModifier);
  ASSERT_EQ(grid.RowCount(), 199);
  EXPECT_TRUE(form.qry->NeedToSave());

  const int beforeCancel = server.received;
  Click(form.Button4);
  EXPECT_EQ(grid.RowCount(), 200);
  EXPECT_EQ(grid.CellText(RowOf(grid, 1005), status), before);
  EXPECT_FALSE(form.qry->NeedToSave());
  // The next request finds the server where the cancel left it: the cancel
  // sent nothing, and the database never saw the edits.
  Click(form.Button2);
  EXPECT_EQ(server.received, beforeCancel + openPackets);
  EXPECT_EQ(StoredStatus().at(1005), before);
  EXPECT_EQ(StoredStatus().count(1006), 1u);
  EXPECT_EQ(boxes.Count(), 1u);  // the delete's question only
}

TEST(Postchange, RefusedConnectIsShownAndTheWindowStaysUsable) {
  // A port nobody listens on: one that was free a moment ago.
  int closedPort = 0;
  {
    asio::io_context context;
    asio::ip::tcp::acceptor probe(context, {asio::ip::address_v4::loopback(), 0});
    closedPort = probe.local_endpoint().port();
  }
  Server server;
  kvtest::ScriptedDialogs boxes;
  PasswordAnswer password(server.Password());
  TPostchangeForm form(OptionsFor(closedPort));
  form.Form1()->Show();
  Click(form.Button1);
  ASSERT_EQ(boxes.Count(), 1u);
  EXPECT_EQ(boxes.Shown()[0].flags & MB_ICONMASK, MB_ICONERROR);
  EXPECT_FALSE(form.Request1->Connected());
  EXPECT_TRUE(form.Form1()->Window()->isVisible());

  // The same window connects once the port is right.
  form.Request1->ConnectProp()->SetPort(static_cast<uint32_t>(server.Port()));
  Click(form.Button1);
  EXPECT_EQ(boxes.Count(), 1u);
  EXPECT_TRUE(form.Request1->Connected());
  Click(form.Button2);
  EXPECT_EQ(form.DBGrid1->RowCount(), 200);
}

// Not a check: the README's picture (scripts/screenshot.sh runs it with
// KV_SCREENSHOT naming the file).
TEST(Postchange, DISABLED_Screenshot) {
  const char* path = std::getenv("KV_SCREENSHOT");
  ASSERT_NE(path, nullptr);
  Server server;
  kvtest::ScriptedDialogs boxes;
  PasswordAnswer password(server.Password());
  TPostchangeForm form(OptionsFor(server.Port()));
  form.edhost->SetText("localhost");
  form.Form1()->Show();
  Click(form.Button1);
  Click(form.Button2);
  ASSERT_EQ(form.DBGrid1->RowCount(), 200);
  form.DBGrid1->View()->setCurrentIndex(form.DBGrid1->View()->model()->index(2, 4));
  ASSERT_TRUE(form.Form1()->Window()->grab().save(QString::fromLocal8Bit(path), "PNG"));
}
