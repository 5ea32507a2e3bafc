// The window programs as a user meets them: on a real X server, painted,
// and driven by the mouse and the keyboard through the server. Tabulon and
// Horvane run as their own programs; Postchange runs in this process (so
// its grid can be looked into) against a Tabulon program, and what it
// posts is read back from Tabulon's database file.
#include <QAbstractItemView>
#include <QApplication>
#include <QEventLoop>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QWindow>
#include <QTimer>
#include <atomic>
#include <map>
#include <thread>

#include "client/ClientSockel.h"
#include "client/ConnectProps.h"
#include "client/DatasetMan.h"
#include "client/FileClient.h"
#include "client/Request.h"
#include "platform/db/DataLinks.h"
#include "platform/gui/Controls.h"
#include "platform/gui/DBGrid.h"
#include "platform/rtl/Streams.h"
#include "samples/common/UsersFile.h"
#include "samples/horvane/Horvane.h"
#include "samples/postchange/Postchange.h"
#include "sql/DBTables.h"
#include "sql/Session.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/x11/RealDisplay.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

const auto kSlow = std::chrono::seconds(60);  // sanitizer builds start slowly

// A sample server program on a free port, with its own users file.
struct ServerProgram {
  ServerProgram(const char* aProgram, const kvtest::TempDir& aDir) {
    password = *samples::TUsersFile(aDir.File("server.users")).CreateWithAdmin();
    child = std::make_unique<kvtest::Child>(std::vector<std::string>{aProgram, "--window", "--port", "0", "--users",
                                                                     aDir.File("server.users")},
                                            aDir.Path().string(), aDir.File("server.err"));
    // Its log names the port once it listens.
    const std::string mark = "listening on port ";
    for (std::string line; child->Line(line);) {
      const size_t at = line.find(mark);
      if (at != std::string::npos) {
        port = std::stoi(line.substr(at + mark.size()));
        break;
      }
    }
  }
  std::unique_ptr<kvtest::Child> child;
  std::string password;
  int port = 0;
};

// A window's place on the screen (no window manager: no frame either).
QPoint WindowOrigin(unsigned long aWindow) {
  const std::string shell = kvtest::Xdo("getwindowgeometry --shell " + std::to_string(aWindow));
  auto value = [&](const char* aName) {
    const size_t at = shell.find(std::string(aName) + "=");
    return at == std::string::npos ? 0 : std::stoi(shell.substr(at + std::strlen(aName) + 1));
  };
  return QPoint(value("X"), value("Y"));
}

// The keyboard to a window, as a window manager gives it (there is none).
void Focus(unsigned long aWindow) { kvtest::Xdo("windowfocus --sync " + std::to_string(aWindow)); }

// Return on a program's box until it closes (a key that comes before the
// program took the focus in goes nowhere).
bool CloseByReturn(unsigned long aBox) {
  return kvtest::Eventually(
      [&] {
        std::string out;
        // Gone, or no longer mapped.
        if (kvtest::Shell("xwininfo -id " + std::to_string(aBox), out) != 0 ||
            out.find("IsViewable") == std::string::npos)
          return true;
        Focus(aBox);
        kvtest::Xdo("key Return");
        return false;
      },
      kSlow);
}

void ClickAt(QPoint aScreen) {
  kvtest::Xdo("mousemove --sync " + std::to_string(aScreen.x()) + " " + std::to_string(aScreen.y()) + " click 1");
}

// Runs fn on the GUI thread (from the user's thread) and returns its result.
template <class R>
R OnGui(const std::function<R()>& fn) {
  R result{};
  Application().Synchronize([&] { result = fn(); });
  return result;
}

bool GuiEventually(const std::function<bool()>& fn) {
  return kvtest::Eventually([&] { return OnGui<bool>(fn); }, kSlow);
}

// The user's hands on a window of this process: a click on a widget's point.
void Click(QWidget* aWidget, QPoint aPoint) {
  ClickAt(OnGui<QPoint>([&] { return aWidget->mapToGlobal(aPoint); }));
}
void Click(QWidget* aWidget) {
  Click(aWidget, OnGui<QPoint>([&] { return aWidget->rect().center(); }));
}

// The modal dialog of type W, once it shows.
template <class W>
W* Modal() {
  W* found = nullptr;
  GuiEventually([&] { return (found = qobject_cast<W*>(QApplication::activeModalWidget())) != nullptr; });
  return found;
}

// Every order as the database file holds it, one text a row.
std::map<int, std::string> Orders(const std::string& aFile) {
  const std::string alias = "X11ORDERS";
  if (!Session().IsAlias(alias)) {
    TStringList params;
    params.Add("PATH=" + aFile);
    Session().AddAlias(alias, "SQLITE", params);
  }
  TQuery q;
  q.SetDatabaseName(alias);
  q.SQL()->SetText("SELECT OrderNo, CustNo, SaleDate, ShipDate, Status, ItemsTotal, Paid, Note FROM orders");
  q.Open();
  std::map<int, std::string> rows;
  for (q.First(); !q.Eof(); q.Next()) {
    std::string text;
    for (int i = 0; i < q.FieldCount(); ++i) text += q.Fields()->Fields(i)->AsString() + "|";
    rows[q.FieldByName("OrderNo")->AsInteger()] = text;
  }
  q.Close();
  return rows;
}

}  // namespace

[[maybe_unused]] ::testing::Environment* const realDisplay =
    ::testing::AddGlobalTestEnvironment(new kvtest::RealDisplayEnvironment());

// Tabulon's form and its note paint; Return on the note closes it. Horvane's
// memo paints and takes what is typed, and serves it as its file.
TEST(WindowPrograms, ServersPaintAndTakeInput) {
  kvtest::TempDir tabulonDir, horvaneDir;
  ServerProgram tabulon(KV_TABULON, tabulonDir);
  ASSERT_GT(tabulon.port, 0);
  const unsigned long note = kvtest::WindowOf(tabulon.child->Pid(), "^Tabulon$");
  ASSERT_NE(note, 0u);
  EXPECT_TRUE(kvtest::Painted(note)) << "the note is not painted";
  const unsigned long form = kvtest::WindowOf(tabulon.child->Pid(), "Kavlon");
  ASSERT_NE(form, 0u);
  // The form has no controls: painted, it shows the style's window colour.
  const QRgb background = QApplication::palette().color(QPalette::Window).rgb();
  EXPECT_TRUE(kvtest::Eventually(
      [&] {
        const QImage shot = kvtest::Grab(form);
        return shot.pixel(shot.width() / 2, shot.height() / 2) == background;
      },
      kSlow))
      << "the form is not painted";
  EXPECT_TRUE(CloseByReturn(note)) << "the note did not close";

  ServerProgram horvane(KV_HORVANE, horvaneDir);
  ASSERT_GT(horvane.port, 0);
  const unsigned long memoWindow = kvtest::WindowOf(horvane.child->Pid(), "Form1");
  ASSERT_NE(memoWindow, 0u);
  EXPECT_TRUE(kvtest::Painted(memoWindow)) << "Horvane's form is not painted";
  // Into the memo (at 16,32 in the form): everything selected, then a line.
  Focus(memoWindow);
  ClickAt(WindowOrigin(memoWindow) + QPoint(16 + 100, 32 + 50));
  kvtest::Xdo("key ctrl+a");
  kvtest::Xdo("type --delay 30 'typed on X'");

  TClientSockel engine(nullptr);
  TRequest request(nullptr);
  request.SetClientEngine(&engine);
  request.ConnectProp()->SetHost("127.0.0.1");
  request.ConnectProp()->SetPort(static_cast<uint32_t>(horvane.port));
  request.ConnectProp()->SetUserName("admin");
  request.ConnectProp()->SetPassword(horvane.password);
  request.SetWaitCursor(0);
  request.SetTimeOut(30);
  ASSERT_TRUE(request.Open(true));
  auto served = [&] { return kvtest::ServedFileText(request, horvane::VirtualFileName()); };
  EXPECT_TRUE(kvtest::Eventually([&] { return served() == "typed on X\r\n"; }, kSlow)) << served();
  request.SetConnected(false);
}

// Postchange against Tabulon, by mouse and keys only: connect (the password
// typed into its dialog), open the orders (clicked as soon as the
// connection stands, maybe while the login still waits for its reply: the
// click waits for the login), edit a cell of a row that was not current,
// insert a record (seen in the grid while it is typed), delete one, post;
// the database holds exactly those changes.
TEST(WindowPrograms, PostchangeEditsInsertsDeletesAndPosts) {
  kvtest::TempDir dir;
  ServerProgram tabulon(KV_TABULON, dir);
  ASSERT_GT(tabulon.port, 0);
  // The note of Tabulon's is closed first: it would take the keys.
  const unsigned long note = kvtest::WindowOf(tabulon.child->Pid(), "^Tabulon$");
  ASSERT_NE(note, 0u);
  ASSERT_TRUE(CloseByReturn(note));
  const std::map<int, std::string> before = Orders(dir.File("DBDEMOS.db"));
  ASSERT_EQ(before.size(), 200u);

  postchange::TPostchangeOptions options;
  options.Host = "127.0.0.1";
  options.Port = tabulon.port;
  options.UserName = "admin";
  postchange::TPostchangeForm form(options);
  const std::string password = tabulon.password;
  form.Form1()->Show();
  gui::TDBGrid& grid = *form.DBGrid1;
  QTableView* view = grid.View();
  std::string edited;  // the edited row's texts, as the grid showed them

  std::atomic<bool> done{false};
  std::thread user([&] {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = true; }
    } finally{done};
    ASSERT_TRUE(GuiEventually([&] { return form.Form1()->Window()->windowHandle()->isExposed(); }));
    const unsigned long window =
        OnGui<unsigned long>([&] { return static_cast<unsigned long>(form.Form1()->Window()->winId()); });
    ASSERT_TRUE(
        kvtest::Eventually([&] { return OnGui<int>([&] { return kvtest::Colours(kvtest::Grab(window)); }) > 8; },
                           kSlow))
        << "the window is not painted";
    Focus(window);

    // Connect: the password typed into the program's dialog.
    Click(form.Button1->Button());
    QInputDialog* dialog = Modal<QInputDialog>();
    ASSERT_NE(dialog, nullptr);
    QLineEdit* field = OnGui<QLineEdit*>([&] { return dialog->findChild<QLineEdit*>(); });
    ASSERT_NE(field, nullptr);
    Focus(OnGui<unsigned long>([&] { return static_cast<unsigned long>(dialog->winId()); }));
    Click(field);
    ASSERT_TRUE(GuiEventually([&] { return field->hasFocus(); }));
    kvtest::Xdo("type --delay 20 '" + password + "'");
    ASSERT_TRUE(GuiEventually([&] { return field->text().size() == static_cast<int>(password.size()); }));
    kvtest::Xdo("key Return");
    ASSERT_TRUE(GuiEventually([&] { return form.Request1->Connected(); }));
    Focus(window);

    Click(form.Button2->Button());
    ASSERT_TRUE(GuiEventually([&] { return grid.RowCount() == 200; }));

    // A cell of another row (the first row is current): click, type, Return.
    auto column = [&](const std::string& aTitle) {
      return OnGui<int>([&] {
        for (int c = 0; c < grid.ColumnCount(); ++c)
          if (grid.ColumnTitle(c) == aTitle) return c;
        return -1;
      });
    };
    auto rowOf = [&](int aOrder) {
      return OnGui<int>([&] {
        for (int r = 0; r < grid.RowCount(); ++r)
          if (grid.CellText(r, 0) == std::to_string(aOrder)) return r;
        return -1;
      });
    };
    // A click on a cell of an order's row: that order's record and the
    // column clicked become current (leaving a new record may move rows).
    auto clickCell = [&](int aOrder, int aColumn) {
      const QPoint at = OnGui<QPoint>([&] {
        const QModelIndex index = view->model()->index(rowOf(aOrder), aColumn);
        view->scrollTo(index);
        return view->visualRect(index).center();
      });
      Click(view->viewport(), at);
      return GuiEventually([&] {
        const QModelIndex current = view->currentIndex();
        return current.column() == aColumn && grid.CellText(current.row(), 0) == std::to_string(aOrder) &&
               form.qry->FieldByName("OrderNo")->AsInteger() == aOrder;
      });
    };
    const int status = column("Status");
    ASSERT_GE(status, 0);
    ASSERT_EQ(column("OrderNo"), 0);
    const int row1005 = rowOf(1005);
    ASSERT_GT(row1005, 0);
    ASSERT_TRUE(clickCell(1005, status));
    kvtest::Xdo("type --delay 20 Tested");
    kvtest::Xdo("key Return");
    ASSERT_TRUE(GuiEventually([&] { return grid.CellText(row1005, status) == "Tested"; }));
    EXPECT_EQ(OnGui<std::string>([&] { return grid.CellText(row1005, 0); }), "1005");

    // Insert before 1002: the new row shows while its cells are typed.
    ASSERT_TRUE(clickCell(1002, 0));
    kvtest::Xdo("key Insert");
    ASSERT_TRUE(GuiEventually([&] { return grid.RowCount() == 201 && form.qry->State() == dsInsert; }));
    const int newRow = OnGui<int>([&] { return view->currentIndex().row(); });
    kvtest::Xdo("type --delay 20 9001");
    kvtest::Xdo("key Tab");
    kvtest::Xdo("type --delay 20 1008");
    kvtest::Xdo("key Tab");
    ASSERT_TRUE(GuiEventually([&] { return grid.CellText(newRow, 1) == "1008"; }));
    EXPECT_TRUE(OnGui<bool>([&] {
      return grid.CellText(newRow, 0) == "9001" && form.qry->State() == dsInsert &&
             view->viewport()->rect().intersects(view->visualRect(view->model()->index(newRow, 0)));
    }));
    const QImage typing = OnGui<QImage>([&] { return kvtest::Grab(window); });
    EXPECT_GT(kvtest::Colours(typing), 8);

    // Delete 1010 (leaving the new row posts it): Ctrl+Del, the question
    // answered with Return.
    ASSERT_TRUE(clickCell(1010, 0));
    ASSERT_TRUE(GuiEventually([&] { return form.qry->State() == dsBrowse; }));
    kvtest::Xdo("key ctrl+Delete");
    QMessageBox* question = Modal<QMessageBox>();
    ASSERT_NE(question, nullptr);
    Focus(OnGui<unsigned long>([&] { return static_cast<unsigned long>(question->winId()); }));
    kvtest::Xdo("key Return");
    ASSERT_TRUE(GuiEventually([&] { return grid.RowCount() == 200 && rowOf(1010) < 0; }));

    Click(form.Button3->Button());
    ASSERT_TRUE(GuiEventually([&] { return !form.qry->NeedToSave(); }));
  });
  kvtest::PumpUntil([&] { return done.load(); }, std::chrono::minutes(5));
  user.join();

  std::map<int, std::string> expected = before;
  const std::string old1005 = expected.at(1005);
  const size_t statusAt = [&] {
    size_t at = 0;
    for (int i = 0; i < 4; ++i) at = old1005.find('|', at) + 1;
    return at;
  }();
  expected[1005] = old1005.substr(0, statusAt) + "Tested" + old1005.substr(old1005.find('|', statusAt));
  expected.erase(1010);
  const std::map<int, std::string> after = Orders(dir.File("DBDEMOS.db"));
  ASSERT_EQ(after.count(9001), 1u);
  EXPECT_EQ(after.at(9001).substr(0, 10), "9001|1008|");
  expected[9001] = after.at(9001);
  EXPECT_EQ(after, expected);
}
