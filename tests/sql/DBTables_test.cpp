// One table of behaviours run against both drivers: SQLite files in a
// temporary folder and a throw-away PostgreSQL cluster. Every case gets a
// database of its own (a new file, or a new schema of the cluster).
#include "sql/DBTables.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "platform/rtl/DateTime.h"
#include "sql/Database.h"
#include "sql/Session.h"
#include "tests/support/PgCluster.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace kv;

// The exact text expected when a post or a delete reaches no row because another connection
// removed it. TableWritesThrough compares whole messages with it, so both drivers must word the
// failure alike.
constexpr const char* NotFound = "Record not found or changed by another user";

// What one case knows of its surroundings. RunCases sets pg and dir, and its prepare callback
// fills in the rest. The cases of one driver share dir, which belongs to the test and must outlive
// every Env pointing to it.
struct Env {
  bool pg = false;
  std::string alias;    // this case's database
  std::string connect;  // PostgreSQL: the cluster's connection string for it
  std::string file;     // SQLite: the database file
  kvtest::TempDir* dir = nullptr;
  // The two databases name a column of bytes differently, so the CREATE TABLE texts take the word
  // from here.
  const char* blob() const { return pg ? "BYTEA" : "BLOB"; }
};

// db is an alias or the name of a live TDatabase, and the choice matters: a database's own name
// runs the statement on its connection, inside its open transaction, while the alias runs it
// outside. Transactions and LocksAndTableNames depend on that difference.
void Exec(const std::string& db, const std::string& sql) {
  TQuery q;
  q.SetDatabaseName(db);
  q.SQL()->SetText(sql);
  q.ExecSQL();
}

// Asks the database afresh on each call, so it shows what is stored rather than what an open
// TTable holds in its copy. The where text is pasted in as it stands, quotes included.
int Count(const std::string& db, const std::string& where = "") {
  TQuery q;
  q.SetDatabaseName(db);
  q.SQL()->SetText("SELECT COUNT(*) AS N FROM items" + (where.empty() ? "" : " WHERE " + where));
  q.Open();
  return q.FieldByName("N")->AsInteger();
}

// The items table with five rows (ann..eve, QTY 1..5) and an index on NAME.
void MakeItems(const Env& e) {
  // Only ID, NAME and QTY are filled below. The other columns stay NULL, and TypesRoundTrip reads
  // its NULLs from row 2 for that reason.
  Exec(e.alias, std::string("CREATE TABLE items (ID INTEGER PRIMARY KEY, NAME VARCHAR(40), QTY INTEGER, "
                            "PRICE NUMERIC(10,2), NOTE TEXT, BORN DATE, SEEN TIMESTAMP, TM TIME, OK BOOLEAN, "
                            "BIG BIGINT, DATA ") +
                    e.blob() + ")");
  Exec(e.alias, "CREATE INDEX items_name ON items (NAME)");
  const char* names[] = {"ann", "bob", "cid", "dan", "eve"};
  // ID and QTY both get i + 1, so a condition such as QTY >= 4 means dan and eve, the rows with ID
  // 4 and 5. Other cases count on these pairs.
  for (int i = 0; i < 5; ++i) {
    TQuery q;
    q.SetDatabaseName(e.alias);
    q.SQL()->SetText("INSERT INTO items (ID, NAME, QTY) VALUES (:id, :name, :qty)");
    q.Prepare();
    q.ParamByName("id")->SetAsInteger(i + 1);
    q.ParamByName("name")->SetAsString(names[i]);
    q.ParamByName("qty")->SetAsInteger(i + 1);
    q.ExecSQL();
    EXPECT_EQ(q.RowsAffected(), 1);
  }
}

// index takes field names, not the name of an index: NAME is passed where the index itself is
// called items_name. The names are set before Open, though an open table may change its index
// fields later, as FiltersAndRangesMeetNull does.
void OpenTable(TTable& t, const std::string& db, const std::string& name, const std::string& index = "") {
  t.SetDatabaseName(db);
  t.SetTableName(name);
  t.SetIndexFieldNames(index);
  t.Open();
}

// line is a single KEY=value parameter. The alias belongs to the session and outlasts the call, so
// whoever adds one removes it: RunCases for a case's own alias, AliasesOnly for broken, the
// PostgreSQL test for pgadmin.
void AddAlias(const std::string& name, const std::string& driver, const std::string& line) {
  TStringList params;
  params.Add(line);
  Session().AddAlias(name, driver, params);
}

// --- the cases ---------------------------------------------------------------------

void AliasesOnly(Env& e) {
  // A database has two names here: the alias says where to connect, the database name is what
  // queries use to find it. An unknown alias is reported by Open, with the alias in the message.
  TDatabase db;
  db.SetAliasName(e.alias);
  db.SetDatabaseName("main");
  db.SetLoginPrompt(false);
  db.Open();
  EXPECT_TRUE(db.Connected());
  TDatabase unknown;
  unknown.SetAliasName("no_such_alias");
  unknown.SetDatabaseName("other");
  EXPECT_EQ(kvtest::ErrorOf([&] { unknown.Open(); }), "Unknown alias: no_such_alias");
  // A name that is a path is only looked up as an alias, never opened or created.
  const std::string path = e.dir->File("fresh.db");
  TQuery q;
  q.SetDatabaseName(path);
  q.SQL()->SetText("SELECT 1 AS X");
  EXPECT_EQ(kvtest::ErrorOf([&] { q.Open(); }), "Unknown alias: " + path);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The same database through an alias file (a relative SQLite path is the file's folder's).
  const std::string ini = e.dir->File("aliases.ini");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before LoadAliasFile reads it. For SQLite only the bare file name is written; it leads to the
  // case's database just because both files lie in the same folder.
  std::ofstream(ini) << "[FILEALIAS]\nDRIVER=" << (e.pg ? "POSTGRES" : "SQLITE") << "\n"
                     << (e.pg ? "CONNECT=" + e.connect : "PATH=" + std::filesystem::path(e.file).filename().string())
                     << "\n";
  TSession::LoadAliasFile(ini);
  EXPECT_EQ(Session().GetAliasDriverName("FILEALIAS"), e.pg ? "POSTGRES" : "SQLITE");
  // The table is made through one alias, filled through the other and counted through the first,
  // which works only if both lead to the same database.
  Exec("FILEALIAS", "CREATE TABLE items (ID INTEGER)");
  Exec(e.alias, "INSERT INTO items VALUES (7)");
  EXPECT_EQ(Count("FILEALIAS", "ID = 7"), 1);
  TSession::LoadAliasFile("");
  EXPECT_FALSE(Session().IsAlias("FILEALIAS"));
  // The database's parameters reach the driver; a password never shows in an error.
  AddAlias("broken", e.pg ? "POSTGRES" : "SQLITE",
           e.pg ? "CONNECT=host=127.0.0.1 port=1 connect_timeout=5" : "PATH=" + e.dir->File("none/x.db"));
  TDatabase secret;
  secret.SetAliasName("broken");
  secret.SetDatabaseName("secret");
  secret.Params()->Add("PASSWORD=s3cr3t-pw");
  const std::string failure = kvtest::ErrorOf([&] { secret.Open(); });
  // ErrorOf gives this text when nothing was raised. Without the check, an open that succeeded
  // would pass the search for the password below.
  EXPECT_NE(failure, "(no error)");
  EXPECT_EQ(failure.find("s3cr3t"), std::string::npos) << failure;
  Session().DeleteAlias("broken");
  // Only PostgreSQL has users to refuse. The refusal must name the user, which shows that the
  // database's own parameter reached the server, and must still leave the password out.
  if (e.pg) {
    TDatabase other;
    other.SetAliasName(e.alias);
    other.SetDatabaseName("other");
    other.Params()->Add("USER NAME=nobody");
    other.Params()->Add("PASSWORD=s3cr3t-pw");
    const std::string refused = kvtest::ErrorOf([&] { other.Open(); });
    EXPECT_NE(refused.find("nobody"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("s3cr3t"), std::string::npos) << refused;
  }
}

void BoundParams(Env& e) {
  MakeItems(e);
  // A value that would change the statement if it were pasted into the text: it closes a quote,
  // starts comments, names a parameter and adds a second statement. Bound as a parameter it has to
  // be stored as plain text.
  const std::string tricky = "O'Brien -- :qty; DROP TABLE items; /*";
  TQuery q;
  q.SetDatabaseName(e.alias);
  q.SQL()->SetText("UPDATE items SET NAME = :name WHERE QTY >= :qty -- :ignored");
  q.Prepare();
  // Two parameters, not three: the name behind the comment sign in the statement is no parameter.
  ASSERT_EQ(q.Params()->Count(), 2);
  q.ParamByName("name")->SetAsString(tricky);
  q.ParamByName("qty")->SetAsInteger(4);
  q.ExecSQL();
  EXPECT_EQ(q.RowsAffected(), 2);
  // The prepared statement runs again with only qty changed. No row has QTY 99, and an update that
  // matches nothing counts 0 rows instead of raising.
  q.ParamByName("qty")->SetAsInteger(99);
  q.ExecSQL();
  EXPECT_EQ(q.RowsAffected(), 0);
  TQuery s;
  s.SetDatabaseName(e.alias);
  // The quoted ':name' is a literal and must come back as those five characters, while :n outside
  // the quotes is bound. Rows 4 and 5 carry the tricky name, hence two records.
  s.SQL()->SetText("SELECT NAME, ':name' AS LIT FROM items WHERE NAME = :n ORDER BY ID");
  s.Prepare();
  s.ParamByName("n")->SetAsString(tricky);
  s.Open();
  EXPECT_EQ(s.RecordCount(), 2);
  EXPECT_EQ(s.FieldByName("NAME")->AsString(), tricky);
  EXPECT_EQ(s.FieldByName("LIT")->AsString(), ":name");
  EXPECT_FALSE(s.CanModify());
  EXPECT_THROW(s.Edit(), EDatabaseError);
  // Only one statement at a time.
  EXPECT_THROW(Exec(e.alias, "DELETE FROM items; DELETE FROM items"), EDatabaseError);
  // All five rows are still there, so neither half of the double DELETE ran, nor the DROP TABLE
  // inside the bound text.
  EXPECT_EQ(Count(e.alias), 5);
}

void TypesRoundTrip(Env& e) {
  MakeItems(e);
  const std::string korean = "\xC7\xD1\xB1\xDB \xB0\xA1";  // CP949, the process's code page
  // The length is given because the first byte is zero, which would otherwise end the string at
  // once. The seven bytes also include a quote and a backslash, which matter if a driver ever
  // writes blobs as quoted text.
  const std::string bytes("\x00\x01\xFF\x7F'\\x", 7);
  const TDateTime born = EncodeDate(2024, 2, 29);
  // A date is a count of whole days and a time is a fraction of one, so adding them gives the
  // moment. For tm below, 8:30:15 is 30615 of 86400 seconds, about 0.3543.
  const TDateTime seen = TDateTime(EncodeDate(1999, 12, 31) + EncodeTime(23, 59, 58, 250));
  const TDateTime tm = EncodeTime(8, 30, 15, 0);
  TQuery w;
  w.SetDatabaseName(e.alias);
  w.SQL()->SetText(
      "UPDATE items SET NAME = :name, PRICE = :price, NOTE = :note, BORN = :born, SEEN = :seen, TM = :tm, "
      "OK = :ok, BIG = :big, DATA = :data WHERE ID = 1");
  w.Prepare();
  w.ParamByName("name")->SetAsString(korean);
  w.ParamByName("price")->SetAsFloat(12.34);
  w.ParamByName("note")->SetAsMemo("");
  w.ParamByName("born")->SetAsDate(born);
  w.ParamByName("seen")->SetAsDateTime(seen);
  w.ParamByName("tm")->SetAsTime(tm);
  w.ParamByName("ok")->SetAsBoolean(true);
  w.ParamByName("big")->SetAsLargeInt(5000000000LL);
  w.ParamByName("data")->SetAsBlob(bytes);
  w.ExecSQL();
  EXPECT_EQ(Count(e.alias, "NOTE = ''"), 1);  // empty, not NULL
  TQuery r;
  r.SetDatabaseName(e.alias);
  r.SQL()->SetText("SELECT * FROM items ORDER BY ID");
  r.Open();
  // The field type each declared column must be given. NUMERIC arrives as ftFloat, and the two
  // text columns differ: VARCHAR(40) is ftString with size 40, TEXT is ftMemo.
  struct Type {
    const char* field;
    TFieldType type;
  } types[] = {{"ID", ftInteger},    {"NAME", ftString}, {"PRICE", ftFloat}, {"NOTE", ftMemo},    {"BORN", ftDate},
               {"SEEN", ftDateTime}, {"TM", ftTime},     {"OK", ftBoolean},  {"BIG", ftLargeint}, {"DATA", ftBlob}};
  for (const auto& t : types) EXPECT_EQ(r.FieldByName(t.field)->DataType(), t.type) << t.field;
  EXPECT_EQ(r.FieldByName("NAME")->Size(), 40);
  EXPECT_EQ(r.FieldByName("NAME")->AsString(), korean);
  // Three double-byte characters and a space make 7 bytes in CP949 but 4 characters, so a length
  // of 4 proves that the text was converted on its way in.
  if (e.pg) {
    EXPECT_EQ(Count(e.alias, "char_length(NAME) = 4"), 1);  // stored as characters, not bytes
  }
  EXPECT_DOUBLE_EQ(r.FieldByName("PRICE")->AsFloat(), 12.34);
  // A date is a whole number of days and compares exactly. The two values with a time part get a
  // tolerance of 1e-8 days, just under a millisecond; dropping the 250 ms of seen would be off by
  // about 2.9e-6 and fail.
  EXPECT_EQ(r.FieldByName("BORN")->AsDateTime().Val, born.Val);
  EXPECT_NEAR(r.FieldByName("SEEN")->AsDateTime().Val, seen.Val, 1e-8);
  EXPECT_NEAR(r.FieldByName("TM")->AsDateTime().Val, tm.Val, 1e-8);
  EXPECT_TRUE(r.FieldByName("OK")->AsBoolean());
  EXPECT_EQ(r.FieldByName("BIG")->AsLargeInt(), 5000000000LL);
  EXPECT_EQ(r.FieldByName("DATA")->AsString(), bytes);
  r.Next();  // row 2: NULLs
  for (const char* f : {"NOTE", "BORN", "SEEN", "DATA"}) EXPECT_TRUE(r.FieldByName(f)->IsNull()) << f;
}

void Transactions(Env& e) {
  MakeItems(e);
  // Two databases on one alias stand for two users with a connection each. two is not opened here:
  // the first Count that names it does so.
  TDatabase one, two;
  one.SetAliasName(e.alias);
  one.SetDatabaseName("one");
  two.SetAliasName(e.alias);
  two.SetDatabaseName("two");
  one.SetTransIsolation(tiReadCommitted);
  one.Open();
  one.StartTransaction();
  EXPECT_TRUE(one.InTransaction());
  // Transactions do not nest. The refused second start leaves the first one open, as the delete
  // and the commit after it show.
  EXPECT_THROW(one.StartTransaction(), EDatabaseError);
  Exec("one", "DELETE FROM items WHERE ID = 1");
  EXPECT_EQ(Count("one"), 4);
  EXPECT_EQ(Count("two"), 5);  // not before the commit
  one.Commit();
  EXPECT_FALSE(one.InTransaction());
  EXPECT_EQ(Count("two"), 4);
  // The same connection starts again after a commit. This time all rows go and the rollback brings
  // them back, so two still counts 4.
  one.StartTransaction();
  Exec("one", "DELETE FROM items");
  one.Rollback();
  EXPECT_FALSE(one.InTransaction());
  EXPECT_EQ(Count("two"), 4);
  // With no transaction open, Commit raises instead of passing silently.
  EXPECT_THROW(one.Commit(), EDatabaseError);
}

void ReadOnlyDatabase(Env& e) {
  MakeItems(e);
  TDatabase ro;
  ro.SetAliasName(e.alias);
  ro.SetDatabaseName("ro");
  ro.SetReadOnly(true);
  // No Open call comes first: the query finds the database by its name and opens it, with the
  // read-only setting already in place.
  EXPECT_EQ(Count("ro"), 5);
  EXPECT_THROW(Exec("ro", "DELETE FROM items"), EDatabaseError);
  // Switching the read-only mode off from a statement does not let writes through.
  for (const char* escape : {"PRAGMA query_only = 0", "SET default_transaction_read_only = off",
                             "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", "COMMIT", "BEGIN"}) {
    // The statements are a mix for both drivers, so one may fail simply because this database does
    // not know it. Either outcome is accepted; what counts is that the DELETE after it is refused.
    try {
      Exec("ro", escape);
    } catch (const EDatabaseError&) {}
    EXPECT_THROW(Exec("ro", "DELETE FROM items"), EDatabaseError) << escape;
  }
  try {
    Exec("ro", "ROLLBACK");  // SQLite keeps the BEGIN above open
  } catch (const EDatabaseError&) {}
  // The same rule inside a transaction, where PostgreSQL would otherwise let a session switch the
  // mode for that transaction alone.
  ro.StartTransaction();
  EXPECT_THROW(Exec("ro", "SET TRANSACTION READ WRITE"), EDatabaseError);
  EXPECT_THROW(Exec("ro", "UPDATE items SET QTY = 0"), EDatabaseError);
  ro.Rollback();
  TTable t;
  OpenTable(t, "ro", "items");
  EXPECT_FALSE(t.CanModify());
  // Counted through the alias, outside the read-only connection. Five rows with QTY above 0 rule
  // out both the deletes and the update that sets QTY to 0.
  EXPECT_EQ(Count(e.alias, "QTY > 0"), 5);
}

void TableKeysRangesAndFilters(Env& e) {
  MakeItems(e);
  Exec(e.alias, "CREATE TABLE codes (CODE TEXT PRIMARY KEY, NAME VARCHAR(10))");
  Exec(e.alias, "INSERT INTO codes VALUES ('b', 'two'), ('a', 'one')");
  TTable t;
  // The table was created as items and is opened as ITEMS, so names match whatever their case. The
  // index on NAME sets the row order and is the one the range and the key search below work on.
  OpenTable(t, e.alias, "ITEMS", "NAME");
  EXPECT_EQ(kvtest::Names(t), "ann,bob,cid,dan,eve,");
  TIndexDefs& defs = *t.IndexDefs();
  // One definition for the primary key, which comes first, and one for items_name.
  ASSERT_EQ(defs.Count(), 2);
  EXPECT_TRUE(defs.Items(0)->Options().Contains(ixPrimary));
  EXPECT_TRUE(SameText(defs.Items(0)->Fields(), "ID"));
  ASSERT_NE(defs.GetIndexForFields("name"), nullptr);
  // After SetRangeStart and SetRangeEnd, assigning to a field fills that bound and does not change
  // the row. ApplyRange puts both into effect, ends included: bob to dan gives bob, cid and dan.
  t.SetRangeStart();
  t.FieldByName("NAME")->SetAsString("bob");
  t.SetRangeEnd();
  t.FieldByName("NAME")->SetAsString("dan");
  t.ApplyRange();
  EXPECT_EQ(kvtest::Names(t), "bob,cid,dan,");
  t.CancelRange();
  // EditKey works the same way: the assignment goes into the search key, and GotoKey looks it up
  // in the current index and moves to the row.
  t.EditKey();
  t.FieldByName("NAME")->SetAsString("dan");
  ASSERT_TRUE(t.GotoKey());
  EXPECT_EQ(t.FieldByName("QTY")->AsInteger(), 4);
  // Locate needs no index on the column: QTY has none.
  ASSERT_TRUE(t.Locate("QTY", Variant(2), {}));
  EXPECT_EQ(t.FieldByName("NAME")->AsString(), "bob");
  t.SetFilter("QTY > 2 and NAME <> 'dan'");
  t.SetFilteredProp(true);
  EXPECT_EQ(kvtest::Names(t), "cid,eve,");
  // A text key column is a sized text, so that it can be an index field.
  TTable c;
  // The rows were inserted as b, then a. Ordered by CODE they come as a, b, which reads one, two
  // by NAME.
  OpenTable(c, e.alias, "codes", "CODE");
  EXPECT_EQ(c.FieldByName("CODE")->DataType(), ftString);
  EXPECT_EQ(kvtest::Names(c), "one,two,");
  // A view opens as a table too.
  Exec(e.alias, "CREATE VIEW cheap AS SELECT ID, NAME FROM items WHERE QTY < 3");
  TTable v;
  OpenTable(v, e.alias, "cheap", "NAME");
  EXPECT_EQ(kvtest::Names(v), "ann,bob,");
}

void TableWritesThrough(Env& e) {
  MakeItems(e);
  Exec(e.alias, "CREATE TABLE loose (NAME VARCHAR(10), QTY INTEGER, PRICE NUMERIC(10,2))");
  // 1.1 and 12.34 have no exact binary form. Where a row is found again by its original values, a
  // price that went through a floating-point field must still match the stored one.
  Exec(e.alias, "INSERT INTO loose VALUES ('x', 1, 1.1), ('y', 2, 12.34)");
  TTable t;
  OpenTable(t, e.alias, "items", "ID");
  EXPECT_TRUE(t.CanModify());
  t.Append();
  t.FieldByName("ID")->SetAsInteger(6);
  t.FieldByName("NAME")->SetAsString("fay");
  t.FieldByName("QTY")->SetAsInteger(6);
  t.Post();
  EXPECT_EQ(Count(e.alias, "NAME = 'fay' AND QTY = 6 AND NOTE IS NULL"), 1);
  // The update has to look for the old key, 2, while it writes the new one, 20.
  ASSERT_TRUE(t.Locate("NAME", Variant("bob"), {}));
  t.Edit();
  t.FieldByName("ID")->SetAsInteger(20);  // the key itself changes
  t.FieldByName("QTY")->SetAsInteger(22);
  t.Post();
  EXPECT_EQ(Count(e.alias, "ID = 20 AND QTY = 22"), 1);
  EXPECT_EQ(Count(e.alias, "ID = 2"), 0);
  // A second edit without reopening: it reaches the row only if the table took over 20 as the
  // row's key after the first post.
  t.Edit();
  t.FieldByName("QTY")->SetAsInteger(23);
  t.Post();
  EXPECT_EQ(Count(e.alias, "ID = 20 AND QTY = 23"), 1);
  ASSERT_TRUE(t.Locate("NAME", Variant("cid"), {}));
  t.Delete();
  EXPECT_EQ(Count(e.alias, "NAME = 'cid'"), 0);
  // Another connection deletes a row: posting to it fails and leaves the copy alone.
  Exec(e.alias, "DELETE FROM items WHERE NAME = 'dan'");
  // Locate still finds dan, because it searches the rows the table has read, not the database. The
  // loss shows up only when the post or the delete reaches no row.
  ASSERT_TRUE(t.Locate("NAME", Variant("dan"), {}));
  t.Edit();
  t.FieldByName("QTY")->SetAsInteger(40);
  EXPECT_EQ(kvtest::ErrorOf([&] { t.Post(); }), NotFound);
  t.Cancel();
  EXPECT_EQ(t.FieldByName("QTY")->AsInteger(), 4);
  EXPECT_EQ(kvtest::ErrorOf([&] { t.Delete(); }), NotFound);
  // Five rows at the start, plus fay, less cid. dan still counts, since the failed delete left the
  // table's copy as it was.
  EXPECT_EQ(t.RecordCount(), 5);
  // A table without a primary key: the row id, else every original value, names the row.
  TTable l;
  OpenTable(l, e.alias, "loose");
  ASSERT_TRUE(l.Locate("NAME", Variant("y"), {}));
  l.Edit();
  l.FieldByName("QTY")->SetAsInteger(9);
  l.Post();
  // Where the original values name the row, this post must use the values the first one left
  // behind, QTY 9 and not 2, or it finds nothing.
  l.Edit();
  l.FieldByName("NAME")->SetAsString("z");
  l.Post();
  ASSERT_TRUE(l.Locate("NAME", Variant("x"), {}));
  l.Delete();
  TQuery q;
  q.SetDatabaseName(e.alias);
  q.SQL()->SetText("SELECT NAME, QTY FROM loose");
  q.Open();
  EXPECT_EQ(kvtest::Names(q), "z,");
  EXPECT_EQ(q.FieldByName("QTY")->AsInteger(), 9);
}

// An edit writes the columns whose value changed, and only those: a column
// another connection changed meanwhile keeps that change, a field set to
// its own value writes nothing, and NULL and zero stay apart. A table closed and opened again over the table remade with other
// columns and another key writes those.
void TablePostsChangedColumns(Env& e) {
  MakeItems(e);
  Exec(e.alias, "UPDATE items SET NOTE = 'n', PRICE = 2.5 WHERE ID = 1");
  TTable t;
  OpenTable(t, e.alias, "items", "ID");
  ASSERT_TRUE(t.Locate("ID", Variant(1), {}));
  // Changed after the table has read the row, so its copy still says ann and 2.5. A post that
  // wrote the whole row would bring back the old name and quantity.
  Exec(e.alias, "UPDATE items SET NAME = 'other', QTY = 50, PRICE = 9 WHERE ID = 1");
  t.Edit();
  // Equal to the value the table read, so it counts as no change and the other connection's name
  // survives. PRICE does differ from the 2.5 that was read, and its 0 therefore replaces the 9.
  t.FieldByName("NAME")->SetAsString("ann");  // its own value
  t.FieldByName("NOTE")->SetAsString("m");
  t.FieldByName("PRICE")->SetAsFloat(0);      // not NULL
  t.FieldByName("BORN")->SetAsDateTime(EncodeDate(2026, 1, 2));
  t.Post();
  EXPECT_EQ(Count(e.alias, "ID = 1 AND NAME = 'other' AND QTY = 50 AND NOTE = 'm' AND PRICE = 0 AND BORN IS NOT NULL"),
            1);
  t.Edit();
  t.FieldByName("NOTE")->Clear();
  t.FieldByName("BORN")->Clear();
  t.Post();
  EXPECT_EQ(Count(e.alias, "ID = 1 AND NOTE IS NULL AND BORN IS NULL AND QTY = 50"), 1);

  Exec(e.alias, "CREATE TABLE swap (A INTEGER PRIMARY KEY, B INTEGER, C VARCHAR(10))");
  Exec(e.alias, "INSERT INTO swap VALUES (1, 10, 'x')");
  TTable s;
  OpenTable(s, e.alias, "swap");
  s.Edit();
  s.FieldByName("B")->SetAsInteger(11);
  s.Post();
  // Closing is what lets go of the old layout. The new table has its columns in reverse order and
  // its key on B instead of A, so an update statement kept from before would name the wrong row.
  s.Close();
  Exec(e.alias, "DROP TABLE swap");
  Exec(e.alias, "CREATE TABLE swap (C VARCHAR(10), B INTEGER PRIMARY KEY, A INTEGER)");
  // Both rows have A = 2 on purpose: a write still keyed on A could not tell them apart. Only the
  // row with B = 20 may become z, and w must stay.
  Exec(e.alias, "INSERT INTO swap VALUES ('y', 20, 2), ('w', 21, 2)");
  s.Open();
  ASSERT_TRUE(s.Locate("B", Variant(20), {}));
  s.Edit();
  s.FieldByName("A")->SetAsInteger(3);
  s.FieldByName("C")->SetAsString("z");
  s.Post();
  TQuery q;
  q.SetDatabaseName(e.alias);
  // C is renamed because the Names helper reads a field called NAME. It also leaves the query at
  // its end, so First is needed before the next read.
  q.SQL()->SetText("SELECT C AS NAME, A FROM swap ORDER BY B");
  q.Open();
  EXPECT_EQ(kvtest::Names(q), "z,w,");
  q.First();
  EXPECT_EQ(q.FieldByName("A")->AsInteger(), 3);
}

// Writes run again and again on one connection (the drivers keep them
// prepared) still bind each run's own values and count their own rows, and
// survive a rollback, a failed statement and a table changed or remade under
// them.
void RepeatedWrites(Env& e) {
  MakeItems(e);
  TDatabase db;
  db.SetAliasName(e.alias);
  db.SetDatabaseName("kept");
  db.Open();
  TQuery u;
  u.SetDatabaseName("kept");
  u.SQL()->SetText("UPDATE items SET QTY = :qty WHERE ID = :id");
  u.Prepare();
  // Runs the one prepared update with new values and returns its row count. A null carries no type
  // of its own, so the parameter is told that it is an integer on each run.
  auto update = [&](int id, const Variant& qty) {
    u.ParamByName("id")->SetAsInteger(id);
    u.ParamByName("qty")->SetValue(qty);
    u.ParamByName("qty")->SetDataType(ftInteger);
    u.ExecSQL();
    return u.RowsAffected();
  };
  EXPECT_EQ(update(1, Variant(10)), 1);
  EXPECT_EQ(update(2, Variant(20)), 1);
  EXPECT_EQ(update(3, Variant::Null()), 1);  // no value left over from the run before
  EXPECT_EQ(update(99, Variant(1)), 0);
  EXPECT_EQ(Count("kept", "ID = 1 AND QTY = 10"), 1);
  EXPECT_EQ(Count("kept", "ID = 2 AND QTY = 20"), 1);
  EXPECT_EQ(Count("kept", "ID = 3 AND QTY IS NULL"), 1);

  db.StartTransaction();
  EXPECT_EQ(update(1, Variant(100)), 1);
  db.Rollback();
  EXPECT_EQ(update(1, Variant(11)), 1);
  db.StartTransaction();
  // The failed statement that follows spoils the whole transaction in PostgreSQL, which accepts
  // nothing more until the rollback. The 12 is undone with it, and the update must then work
  // again.
  EXPECT_EQ(update(1, Variant(12)), 1);
  EXPECT_THROW(Exec("kept", "UPDATE nowhere SET QTY = 1"), EDatabaseError);
  db.Rollback();
  EXPECT_EQ(update(1, Variant(13)), 1);
  EXPECT_EQ(Count("kept", "ID = 1 AND QTY = 13"), 1);

  // The table changes shape under a statement that is already prepared; the next run must cope
  // without being prepared again by the caller.
  Exec("kept", "ALTER TABLE items ADD COLUMN EXTRA INTEGER");
  EXPECT_EQ(update(4, Variant(40)), 1);
  EXPECT_EQ(Count("kept", "ID = 4 AND QTY = 40"), 1);
  Exec("kept", "DROP TABLE items");
  Exec("kept", "CREATE TABLE items (ID INTEGER PRIMARY KEY, QTY INTEGER)");
  Exec("kept", "INSERT INTO items VALUES (4, 0)");
  EXPECT_EQ(update(4, Variant(41)), 1);  // the new table, not the old one
  EXPECT_EQ(Count("kept", "ID = 4 AND QTY = 41"), 1);
  if (e.pg) {
    // Throws away the server's prepared statements without the driver taking part. The next update
    // has to succeed all the same.
    Exec("kept", "DEALLOCATE ALL");
    EXPECT_EQ(update(4, Variant(42)), 1);
  }
  Exec("kept", "DROP TABLE items");
  // With the table gone the update must raise. A count of 0 would look like a row that was not
  // found.
  EXPECT_THROW(update(4, Variant(43)), EDatabaseError);
}

void BadIdentifiers(Env& e) {
  MakeItems(e);
  // A second statement, a closing quote with a comment, a space inside a name, and an empty part
  // between two dots. The table refuses such a name on Open, the procedure on Prepare.
  for (const char* name : {"items; DROP TABLE items", "items\" --", "it ems", "items..x"}) {
    TTable t;
    t.SetDatabaseName(e.alias);
    t.SetTableName(name);
    EXPECT_EQ(kvtest::ErrorOf([&] { t.Open(); }), std::string("Invalid identifier: ") + name);
    TStoredProc p;
    p.SetDatabaseName(e.alias);
    p.SetProcName(name);
    EXPECT_THROW(p.Prepare(), EDatabaseError);
  }
  EXPECT_EQ(Count(e.alias), 5);
}

void LocksAndTableNames(Env& e) {
  MakeItems(e);
  TDatabase db;
  db.SetAliasName(e.alias);
  db.SetDatabaseName("locker");
  TTable t;
  OpenTable(t, "locker", "items");
  // With no transaction open, locking starts one, so everything done under the lock becomes
  // visible to others at once when UnlockTable commits it.
  t.LockTable(ltWriteLock);
  EXPECT_TRUE(db.InTransaction());
  ASSERT_TRUE(t.Locate("NAME", Variant("ann"), {}));
  t.Delete();
  EXPECT_EQ(Count(e.alias), 5);  // held in the lock's transaction
  t.UnlockTable(ltWriteLock);
  EXPECT_FALSE(db.InTransaction());
  EXPECT_EQ(Count(e.alias), 4);
  // Inside a transaction the lock calls leave it alone.
  db.StartTransaction();
  // Here the transaction belongs to the caller. If UnlockTable committed it, the caller could no
  // longer roll back.
  t.LockTable(ltWriteLock);
  t.UnlockTable(ltWriteLock);
  EXPECT_TRUE(db.InTransaction());
  db.Rollback();

  Exec(e.alias, "CREATE TABLE kv_procedures (NAME TEXT)");
  // The cluster's other cases' schemas are listed too, with their names.
  const char* system = e.pg ? "pg_class" : "kv_procedures";
  TStringList names;
  Session().GetTableNames(e.alias, "", false, false, names);
  EXPECT_GE(names.IndexOf("items"), 0);
  EXPECT_EQ(names.IndexOf(system), -1);
  // Only SQLite allows an exact list, since its file holds nothing but this case's tables.
  // kv_procedures exists too and is left out as a system table.
  if (!e.pg) { EXPECT_EQ(names.CommaText(), "items"); }
  // names still holds items from the call before, so -1 shows both that the pattern filters and
  // that the list is replaced, not added to.
  Session().GetTableNames(e.alias, "kv%", false, false, names);
  EXPECT_EQ(names.IndexOf("items"), -1);
  Session().GetTableNames(e.alias, "", false, true, names);
  EXPECT_GE(names.IndexOf(system), 0);
}

void StoredProcedures(Env& e) {
  MakeItems(e);
  if (e.pg) {
    Exec(e.alias,
         "CREATE FUNCTION add_qty(p_id integer, p_delta integer, OUT total integer) AS $$ "
         "UPDATE items SET qty = qty + p_delta WHERE id = p_id RETURNING qty $$ LANGUAGE sql");
    Exec(e.alias,
         "CREATE FUNCTION list_items(p_min integer) RETURNS TABLE(id integer, name varchar) AS $$ "
         "SELECT id, name FROM items WHERE qty >= p_min ORDER BY id $$ LANGUAGE sql");
  } else {
    // SQLite has no stored procedures, so a row of this table stands for one: its name, its SQL
    // with named parameters, and the declaration of those parameters with direction and type.
    Exec(e.alias, "CREATE TABLE kv_procedures (NAME TEXT PRIMARY KEY, SQL TEXT, PARAMS TEXT)");
    // A procedure's text may hold two statements, unlike a query's. The update runs first, and the
    // column total of the SELECT then fills the output parameter of that name. PARAMS sets the
    // order of the parameters, not their first use in the SQL.
    Exec(e.alias,
         "INSERT INTO kv_procedures VALUES ('add_qty', 'UPDATE items SET QTY = QTY + :p_delta WHERE ID = :p_id; "
         "SELECT QTY AS total FROM items WHERE ID = :p_id', 'IN p_id INTEGER; IN p_delta INTEGER; OUT total INTEGER'),"
         "('list_items', 'SELECT ID, NAME FROM items WHERE QTY >= :p_min ORDER BY ID', 'IN p_min INTEGER')");
  }
  TStoredProc p;
  p.SetDatabaseName(e.alias);
  p.SetProcName("ADD_QTY");
  p.Prepare();
  ASSERT_EQ(p.Params()->Count(), 3);
  EXPECT_EQ(p.ParamByName("p_id")->ParamType(), ptInput);
  EXPECT_EQ(p.ParamByName("total")->ParamType(), ptOutput);
  p.ParamByName("p_id")->SetAsInteger(3);
  p.ParamByName("p_delta")->SetAsInteger(10);
  // Row 3 starts with QTY 3, so adding 10 gives 13, both in the output parameter and in the table.
  p.ExecProc();
  EXPECT_EQ(p.ParamByName("total")->AsInteger(), 13);
  EXPECT_EQ(Count(e.alias, "ID = 3 AND QTY = 13"), 1);
  p.UnPrepare();

  TStoredProc l;
  l.SetDatabaseName(e.alias);
  l.SetProcName("list_items");
  l.Prepare();
  l.ParamByName("p_min")->SetAsInteger(4);
  // A procedure that returns rows is opened like a query, while one with output parameters is
  // executed.
  l.Open();
  // cid qualifies for a minimum of 4 only because add_qty raised it to 13 above; dan and eve have
  // 4 and 5.
  EXPECT_EQ(kvtest::Names(l), "cid,dan,eve,");
  EXPECT_FALSE(l.CanModify());
  l.Close();

  TStoredProc missing;
  missing.SetDatabaseName(e.alias);
  missing.SetProcName("no_such_proc");
  EXPECT_EQ(kvtest::ErrorOf([&] { missing.Prepare(); }), "Procedure not found: no_such_proc");
}

// Texts of the process's code page (CP949) go in and come back as they
// were; the database holds them as characters (UTF-8 in a SQLite file, so
// its text functions count characters). Blobs are bytes both ways.
void TextEncoding(Env& e) {
  MakeItems(e);
  const std::string korean = "\xC7\xD1\xB1\xDB \xB0\xA1";  // 4 characters
  // The first two bytes are a CP949 character and the last is no text at all. A blob must not be
  // converted, so all three have to come back unchanged.
  const std::string bytes = "\xC7\xD1\xFF";
  TQuery w;
  w.SetDatabaseName(e.alias);
  // The same text goes in by two routes, as a bound value and as a literal in the statement, and
  // both must be converted. The query below adds a third, the column's name, cut to 4 bytes so
  // that it holds two whole characters.
  w.SQL()->SetText("UPDATE items SET NAME = :name, NOTE = '" + korean + "', DATA = :data WHERE ID = 1");
  w.Prepare();
  w.ParamByName("name")->SetAsString(korean);
  w.ParamByName("data")->SetAsBlob(bytes);
  w.ExecSQL();
  TQuery r;
  r.SetDatabaseName(e.alias);
  r.SQL()->SetText("SELECT NAME AS \"" + korean.substr(0, 4) +
                   "\", NOTE, LENGTH(NAME) AS N, DATA FROM items WHERE NAME = :name");
  r.Prepare();
  r.ParamByName("name")->SetAsString(korean);
  r.Open();
  ASSERT_EQ(r.RecordCount(), 1);
  EXPECT_EQ(r.Fields()->Fields(0)->FieldName(), korean.substr(0, 4));
  EXPECT_EQ(r.Fields()->Fields(0)->AsString(), korean);
  EXPECT_EQ(r.FieldByName("NOTE")->AsString(), korean);
  EXPECT_EQ(r.FieldByName("N")->AsInteger(), 4);
  EXPECT_EQ(r.FieldByName("DATA")->AsString(), bytes);
  r.Close();

  // A text that is no CP949 is refused by the driver.
  w.ParamByName("name")->SetAsString("\xC7");
  // 0xC7 is the first half of a double-byte character with nothing after it. The next line tries
  // the same with bad bytes in the statement's own text.
  EXPECT_THROW(w.ExecSQL(), EDatabaseError);
  EXPECT_THROW(Exec(e.alias, "UPDATE items SET NAME = '\xFF\xFF' WHERE ID = 2"), EDatabaseError);
  EXPECT_EQ(Count(e.alias, "NAME = 'bob'"), 1);
  // The rest opens the database file directly, which only SQLite has.
  if (e.pg) return;

  // The file itself, read by another program.
  Session().Close();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(e.file.c_str(), &db), SQLITE_OK);
  // Returns the first column of the first row as stored, with no conversion, or nothing if the
  // statement fails. The bytes are copied before sqlite3_finalize, which ends the life of the
  // pointer.
  auto raw = [&](const char* aSql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, aSql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                 static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
    return out;
  };
  const std::string utf8 = "\xED\x95\x9C\xEA\xB8\x80 \xEA\xB0\x80";  // the same characters in UTF-8
  EXPECT_EQ(raw("SELECT NAME FROM items WHERE ID = 1"), utf8);
  EXPECT_EQ(raw("SELECT NOTE FROM items WHERE ID = 1"), utf8);
  EXPECT_EQ(raw("SELECT DATA FROM items WHERE ID = 1"), bytes);
  // A value stored as CP949 bytes by an older version stays readable.
  const std::string old = "UPDATE items SET NAME = '" + korean + "' WHERE ID = 3";
  // SQLite does not check that text is valid UTF-8, so this stores the CP949 bytes as they are.
  // They are no valid UTF-8, and the driver must hand them back untouched.
  ASSERT_EQ(sqlite3_exec(db, old.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  TQuery o;
  o.SetDatabaseName(e.alias);
  o.SQL()->SetText("SELECT NAME FROM items WHERE ID = 3");
  o.Open();
  EXPECT_EQ(o.FieldByName("NAME")->AsString(), korean);
}

// One column of every type the drivers give, with its zero and a value.
struct NullColumn {
  const char* name;
  TFieldType type;
  // Both literals are pasted into statements, so they carry their own quotes.
  const char* zero;   // SQL literal
  const char* value;  // SQL literal
};

// The order must match the columns in MakeNullRows, whose inserts name no columns: a type added
// here needs its column at the same place there. The value of B is beyond 32 bits on purpose. Only
// the blob literals differ between the drivers.
std::vector<NullColumn> NullColumns(const Env& e) {
  return {{"I", ftInteger, "0", "7"},
          {"S", ftSmallint, "0", "-3"},
          {"B", ftLargeint, "0", "5000000000"},
          {"F", ftFloat, "0.0", "2.5"},
          {"N", ftFloat, "0", "12.34"},
          {"OK", ftBoolean, "FALSE", "TRUE"},
          {"D", ftDate, "'2000-01-01'", "'2024-02-29'"},
          {"T", ftTime, "'00:00:00'", "'12:00:00'"},
          {"TS", ftDateTime, "'2000-01-01 00:00:00'", "'1999-12-31 23:59:58'"},
          {"V", ftString, "''", "'abc'"},
          {"M", ftMemo, "''", "'memo text'"},
          {"BL", ftBlob, e.pg ? "''::bytea" : "X''", e.pg ? "'\\x0001'::bytea" : "X'0001'"}};
}

// Rows 1 (every column NULL), 2 (zeros, false, midnight, empty) and 3 (values).
void MakeNullRows(const Env& e) {
  Exec(e.alias, std::string("CREATE TABLE nulls (ID INTEGER PRIMARY KEY, I INTEGER, S SMALLINT, B BIGINT, ") +
                    "F DOUBLE PRECISION, N NUMERIC(10,2), OK BOOLEAN, D DATE, T TIME, TS TIMESTAMP, " +
                    "V VARCHAR(20), M TEXT, BL " + e.blob() + ")");
  std::string zeros, values;
  // Each literal brings its own leading comma, so the lists can follow the ID directly: zeros
  // starts as ", 0, 0, 0, 0.0".
  for (const NullColumn& c : NullColumns(e)) {
    zeros += std::string(", ") + c.zero;
    values += std::string(", ") + c.value;
  }
  Exec(e.alias, "INSERT INTO nulls (ID) VALUES (1)");
  Exec(e.alias, "INSERT INTO nulls VALUES (2" + zeros + ")");
  Exec(e.alias, "INSERT INTO nulls VALUES (3" + values + ")");
}

int NullCount(const Env& e, const std::string& where) {
  TQuery q;
  q.SetDatabaseName(e.alias);
  q.SQL()->SetText("SELECT COUNT(*) AS N FROM nulls WHERE " + where);
  q.Open();
  return q.FieldByName("N")->AsInteger();
}

// The database's view of one row: which columns are NULL, which hold their zero.
void ExpectRow(const Env& e, int id, const char* want) {
  // want is null or zero; any other word asks for columns that are not NULL. Each column gets a
  // query of its own so that a failure names it. A NULL cannot pass as zero, because comparing it
  // with anything, or taking its length, gives no match.
  for (const NullColumn& c : NullColumns(e)) {
    const std::string row = "ID = " + std::to_string(id) + " AND " + c.name;
    const bool blobLike = c.type == ftMemo || c.type == ftBlob;
    // Memos and blobs are tested by length instead of being compared with their literal.
    const std::string text =
        blobLike ? "length(" + std::string(c.name) + ") = 0" : std::string(c.name) + " = " + c.zero;
    if (std::string(want) == "null")
      EXPECT_EQ(NullCount(e, row + " IS NULL"), 1) << "row " << id << " " << c.name << " should be NULL";
    else if (std::string(want) == "zero")
      EXPECT_EQ(NullCount(e, "ID = " + std::to_string(id) + " AND " + text), 1)
          << "row " << id << " " << c.name << " should hold its zero";
    else EXPECT_EQ(NullCount(e, row + " IS NOT NULL"), 1) << "row " << id << " " << c.name;
  }
}

void NullsKeptApart(Env& e) {
  MakeNullRows(e);
  const std::vector<NullColumn> columns = NullColumns(e);
  // Reading: NULL is null in every type; 0, false, midnight and '' are values.
  TQuery q;
  q.SetDatabaseName(e.alias);
  q.SQL()->SetText("SELECT * FROM nulls ORDER BY ID");
  q.Open();
  // The query's position and the row number advance together; the ORDER BY makes row equal to the
  // ID.
  for (int row = 1; row <= 3; ++row, q.Next()) {
    for (const NullColumn& c : columns) {
      TField* f = q.FieldByName(c.name);
      EXPECT_EQ(f->DataType(), c.type) << c.name;
      const bool blobLike = c.type == ftMemo || c.type == ftBlob;  // an empty blob reads as nothing
      if (row == 1) { EXPECT_TRUE(f->IsNull()) << c.name; }
      if (row == 1) { EXPECT_TRUE(f->Value().IsNull()) << c.name; }
      if (row == 2 && !blobLike) { EXPECT_FALSE(f->IsNull()) << c.name; }
      if (row == 3) { EXPECT_FALSE(f->IsNull()) << c.name; }
    }
    if (row == 2) {
      EXPECT_EQ(q.FieldByName("I")->Value().AsInteger(), 0);
      EXPECT_EQ(q.FieldByName("B")->AsString(), "0");
      EXPECT_FALSE(q.FieldByName("OK")->Value().AsBoolean());
      EXPECT_EQ(q.FieldByName("T")->Value().AsDouble(), 0.0);
    }
  }

  TTable t;
  OpenTable(t, e.alias, "nulls", "ID");
  // An insert that sets only the key leaves every other column NULL.
  t.Append();
  t.FieldByName("ID")->SetAsInteger(4);
  t.Post();
  ExpectRow(e, 4, "null");
  // Editing one column leaves untouched NULLs NULL and zeros zero.
  for (int id : {1, 2}) {
    // Row 1 is all NULL and row 2 all zeros. Posting one changed column must not turn either kind
    // into the other.
    ASSERT_TRUE(t.Locate("ID", Variant(id), {}));
    t.Edit();
    t.FieldByName("V")->SetAsString("edited");
    t.Post();
  }
  EXPECT_EQ(NullCount(e, "V = 'edited'"), 2);
  // V is put back by SQL because ExpectRow looks at every column, the edited one included.
  Exec(e.alias, "UPDATE nulls SET V = NULL WHERE ID = 1");
  Exec(e.alias, "UPDATE nulls SET V = '' WHERE ID = 2");
  ExpectRow(e, 1, "null");
  ExpectRow(e, 2, "zero");
  // Clearing a field stores NULL, whatever its type; zeros stay values.
  ASSERT_TRUE(t.Locate("ID", Variant(3), {}));
  t.Edit();
  // ID is not among these columns, so the row keeps its key and can be found again.
  for (const NullColumn& c : columns) t.FieldByName(c.name)->Clear();
  t.Post();
  ExpectRow(e, 3, "null");
  ASSERT_TRUE(t.Locate("ID", Variant(3), {}));
  EXPECT_TRUE(t.FieldByName("I")->IsNull());
  t.Edit();
  // From NULL to 0 must count as a change. If the two compared as equal, the post would write
  // nothing and the columns would stay NULL.
  t.FieldByName("I")->SetAsInteger(0);
  t.FieldByName("OK")->SetAsBoolean(false);
  t.FieldByName("T")->SetAsDateTime(TDateTime(0.0));
  t.Post();
  EXPECT_EQ(NullCount(e, "ID = 3 AND I = 0 AND OK = FALSE AND T = '00:00:00' AND S IS NULL"), 1);
  // A cancelled edit and the old values keep NULL too.
  t.Edit();
  t.FieldByName("S")->SetAsInteger(5);
  // During the edit the old value must still be NULL, not the 0 an integer field might give for
  // it.
  EXPECT_TRUE(t.FieldByName("S")->OldValue().IsNull());
  t.Cancel();
  EXPECT_TRUE(t.FieldByName("S")->IsNull());
}

// The IDs of the rows a dataset shows, in its order.
std::string Ids(TDataSet& d) {
  // The IDs are single digits and run together, so "23" means rows 2 and 3. The walk leaves the
  // dataset at its end.
  std::string out;
  for (d.First(); !d.Eof(); d.Next()) out += d.FieldByName("ID")->AsString();
  return out;
}

// Filters, ranges, key searches and the index order on a SQL dataset meet
// NULL as SQL does: it equals no value and orders before every value.
void FiltersAndRangesMeetNull(Env& e) {
  MakeNullRows(e);
  TTable t;
  OpenTable(t, e.alias, "nulls", "ID");
  struct FilterCase {
    const char* filter;
    const char* ids;
  };
  const FilterCase filters[] = {
      {"I = 0", "2"},      {"I <> 0", "3"},      {"I = NULL", "1"},  {"I <> NULL", "23"},
      {"I < 7", "2"},      {"S >= -3", "23"},    {"B = 0", "2"},     {"F = 0", "2"},
      {"N <= 0", "2"},     {"OK = FALSE", "2"},  {"OK = NULL", "1"}, {"V = ''", "2"},
      {"V <> 'abc'", "2"}, {"V LIKE '%'", "23"}, {"I <> ID", "23"},  {"I *= 0", "123"},
  };
  for (const FilterCase& c : filters) {
    t.SetFilter(c.filter);
    t.SetFilteredProp(true);
    EXPECT_EQ(Ids(t), c.ids) << c.filter;
  }
  t.SetFilteredProp(false);
  t.SetIndexFieldNames("I");
  EXPECT_EQ(Ids(t), "123") << "NULL first";
  // A range from 0 to 0 must leave out the NULL row, although NULL sorts right next to it.
  t.SetRangeStart();
  t.FieldByName("I")->SetAsInteger(0);
  t.SetRangeEnd();
  t.FieldByName("I")->SetAsInteger(0);
  t.ApplyRange();
  EXPECT_EQ(Ids(t), "2");
  // Changes the upper bound alone. The lower one stays 0, so the range becomes 0 to 7 and takes in
  // rows 2 and 3.
  t.EditRangeEnd();
  t.FieldByName("I")->SetAsInteger(7);
  t.ApplyRange();
  EXPECT_EQ(Ids(t), "23");
  t.SetRangeStart();
  t.FieldByName("I")->Clear();
  t.SetRangeEnd();
  t.FieldByName("I")->Clear();
  t.ApplyRange();
  EXPECT_EQ(Ids(t), "1") << "a range of NULL";
  t.CancelRange();
  ASSERT_TRUE(t.Locate("I", Variant(0), {}));
  EXPECT_EQ(t.FieldByName("ID")->AsInteger(), 2);
  const std::vector<TVarRec> zero{TVarRec(int32_t{0})};
  ASSERT_TRUE(t.FindKey(zero));
  EXPECT_EQ(t.FieldByName("ID")->AsInteger(), 2);
  t.SetIndexFieldNames("OK");
  ASSERT_TRUE(t.Locate("OK", Variant(false), {}));
  EXPECT_EQ(t.FieldByName("ID")->AsInteger(), 2);
}

// With UTF-8 as the code page, texts go in and come back as they were,
// characters CP949 lacks included, and the database holds characters (its
// LENGTH counts them); bytes that are no UTF-8 are refused.
void Utf8TextEncoding(Env& e) {
  // Has to be a named variable declared first: it holds the code page until the function ends, and
  // an unnamed one would be gone before any text was written.
  kvtest::ScopedCodePage utf8("UTF-8");
  MakeItems(e);
  const std::u16string wide = u"\uD55C\uAE00 \U0001F600 caf\u00E9 \u4EEC";  // 11 characters
  const std::string text = "\xED\x95\x9C\xEA\xB8\x80 \xF0\x9F\x98\x80 caf\xC3\xA9 \xE4\xBB\xAC";
  TQuery w;
  w.SetDatabaseName(e.alias);
  w.SQL()->SetText("UPDATE items SET NAME = :name, NOTE = '" + text + "' WHERE ID = 1");
  w.Prepare();
  // Written as wide text but searched for below as UTF-8 bytes, so the row is found only if both
  // forms turn into the same stored characters.
  w.ParamByName("name")->SetAsWideString(wide);
  w.ExecSQL();
  TQuery r;
  r.SetDatabaseName(e.alias);
  r.SQL()->SetText("SELECT NAME, NOTE, LENGTH(NAME) AS N FROM items WHERE NAME = :name");
  r.Prepare();
  r.ParamByName("name")->SetAsString(text);
  r.Open();
  ASSERT_EQ(r.RecordCount(), 1);
  EXPECT_EQ(r.FieldByName("NAME")->AsString(), text);
  EXPECT_EQ(r.FieldByName("NAME")->AsWideString(), wide);
  EXPECT_EQ(r.FieldByName("NOTE")->AsString(), text);
  // 11 tells characters from every other count: the text takes 21 bytes in UTF-8 and 12 units in
  // UTF-16, where the emoji needs two.
  EXPECT_EQ(r.FieldByName("N")->AsInteger(), 11);
  r.Close();

  // Valid in the other cases' code page, but no UTF-8: 0xC7 must be followed by a continuation
  // byte, which 0xD1 is not.
  w.ParamByName("name")->SetAsString("\xC7\xD1");  // CP949 bytes
  EXPECT_THROW(w.ExecSQL(), EDatabaseError);
  EXPECT_EQ(Count(e.alias, "NAME = 'bob'"), 1);
  if (e.pg) return;
  Session().Close();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(e.file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  std::string stored;
  if (sqlite3_prepare_v2(db, "SELECT NAME FROM items WHERE ID = 1", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    stored.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                  static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(stored, text);
}

struct Case {
  const char* name;
  void (*run)(Env&);
};

// A case runs only if it has a line here, and then over both drivers. Its position gives the
// number in its alias, so the first is lite1 or pg1.
const Case Cases[] = {
    {"aliases", AliasesOnly},
    {"bound parameters", BoundParams},
    {"types round-trip", TypesRoundTrip},
    {"transactions", Transactions},
    {"read-only database", ReadOnlyDatabase},
    {"table keys, ranges and filters", TableKeysRangesAndFilters},
    {"table writes through", TableWritesThrough},
    {"table posts changed columns", TablePostsChangedColumns},
    {"repeated writes", RepeatedWrites},
    {"bad identifiers", BadIdentifiers},
    {"locks and table names", LocksAndTableNames},
    {"stored procedures", StoredProcedures},
    {"text encoding", TextEncoding},
    {"nulls kept apart", NullsKeptApart},
    {"filters and ranges meet NULL", FiltersAndRangesMeetNull},
    {"text encoding in UTF-8", Utf8TextEncoding},
};

// Runs every case with a fresh database made by `prepare`.
void RunCases(kvtest::TempDir& dir, bool pg, const std::function<void(Env&, int)>& prepare) {
  int n = 0;
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.name);
    // A new Env for each case, so that no path or connection string is carried over from the one
    // before.
    Env e;
    e.pg = pg;
    e.dir = &dir;
    prepare(e, ++n);
    // A raised Exception is recorded against this case and the loop goes on, so the closing and
    // the alias removal below still happen. A failed ASSERT only returns from the case function,
    // with the same effect.
    try {
      c.run(e);
    } catch (const Exception& x) { ADD_FAILURE() << "raised: " << x.Message(); }
    Session().Close();  // drops the temporary databases
    Session().DeleteAlias(e.alias);
  }
}

TEST(DBTables, BehavioursOverSqlite) {
  kvtest::TempDir dir;
  RunCases(dir, false, [&](Env& e, int n) {
    e.alias = "lite" + std::to_string(n);
    e.file = dir.File(e.alias + ".db");
    std::ofstream(e.file).close();  // an empty file is an empty database
    AddAlias(e.alias, "SQLITE", "PATH=" + e.file);
  });
}

TEST(DBTables, BehavioursOverPostgres) {
  // Declared first and so destroyed last, after the temporary folder. Without a running cluster
  // the test is skipped and does not fail.
  kvtest::PgCluster cluster;
  if (!cluster.Running()) GTEST_SKIP() << "PostgreSQL cluster unavailable: " << cluster.Error();
  kvtest::TempDir dir;
  // Used only to create the schemas, since a case's own alias does not exist until its schema
  // does.
  AddAlias("pgadmin", "POSTGRES", "CONNECT=" + cluster.ConnectionString());
  RunCases(dir, true, [&](Env& e, int n) {
    e.alias = "pg" + std::to_string(n);
    // A schema of its own is much quicker to make than a database.
    Exec("pgadmin", "CREATE SCHEMA " + e.alias);
    // All cases share one cluster, and the search path makes plain table names such as items land
    // in the case's own schema. AliasesOnly uses the same string for its alias file.
    e.connect = cluster.ConnectionString() + " options='-c search_path=" + e.alias + "'";
    AddAlias(e.alias, "POSTGRES", "CONNECT=" + e.connect);
  });
  // RunCases removes only the alias of each case, so this one is left to the test.
  Session().DeleteAlias("pgadmin");
}

}  // namespace
