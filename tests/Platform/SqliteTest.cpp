/*
 * Exercises SqliteDatabase and SqliteQueue against real database files in a temporary directory.
 * The tests cover binding of each value kind with strict placeholder counts, reading rows by
 * column name and as dictionaries, the bounded statement cache, transactions and savepoints,
 * multi-statement execution, error codes, file permissions, and write-ahead journal behaviour. The
 * fixture opens a fresh file per test and creates table t with an integer key id and an untyped
 * column v. countRows is the shared probe, and SqliteQueueTest routes its work through the queue's
 * serialized inDatabase and inTransaction calls, including from two threads.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "Platform/Foundation/Console.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"
#include "Platform/Sqlite/SqliteQueue.hpp"
#include "Platform/Sqlite/SqliteSavepoint.hpp"
#include "Platform/Sqlite/SqliteTransaction.hpp"
#include "tests/support/FileMode.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using platform::Dictionary;
using platform::SqliteBytes;
using platform::SqliteDatabase;
using platform::SqliteQueue;
using platform::SqliteSavepoint;
using platform::SqliteTransaction;
using testsupport::modeOf;

// The table name is pasted into the SQL, so callers pass literal names only; -1 means the query
// gave no row, such as a missing table, and differs from an empty table's 0.
int64_t countRows(SqliteDatabase& db, const std::string& table) {
  auto rows = db.query("SELECT count(*) AS count FROM " + table);
  return rows.next() ? rows.int64ForColumn("count") : -1;
}

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the test on a failed open, with SQLite's message, so later steps never run against a
    // closed handle.
    ASSERT_TRUE(db.open()) << db.lastErrorMessage();
    ASSERT_TRUE(db.executeUpdate("CREATE TABLE t (id INTEGER PRIMARY KEY, v)"));
  }

  testsupport::TempDir dir;
  // Members initialize in declaration order: dir, then path built from it, then db from path;
  // reordering them would hand db an unset path.
  std::string path = (dir / "test.sqlite").string();
  SqliteDatabase db{path};
};

TEST_F(SqliteTest, BindsEveryKind) {
  ASSERT_TRUE(db.executeUpdate("CREATE TABLE kinds (n, i, d, s, b, f, o, u)"));
  std::optional<int> missing;
  // UINT64_MAX does not fit in int64, so column u checks how it comes back further down.
  uint64_t huge = UINT64_MAX;
  ASSERT_TRUE(db.executeUpdate(
      "INSERT INTO kinds VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {nullptr, int64_t{-7}, 2.5, "text", SqliteBytes{0, 1, 255}, true, missing, huge}))
      << db.lastErrorMessage();
  EXPECT_EQ(db.lastInsertRowId(), 1);
  EXPECT_EQ(db.changes(), 1);

  auto rows = db.query("SELECT * FROM kinds");
  ASSERT_TRUE(rows.next());
  EXPECT_TRUE(rows.columnIsNull("n"));
  EXPECT_EQ(rows.int64ForColumn("I"), -7);  // names ignore letter case
  EXPECT_DOUBLE_EQ(rows.doubleForColumn("d"), 2.5);
  EXPECT_EQ(rows.stringForColumn("s"), "text");
  EXPECT_EQ(rows.bytesForColumn("b"), (SqliteBytes{0, 1, 255}));
  EXPECT_TRUE(rows.boolForColumn("f"));
  EXPECT_TRUE(rows.columnIsNull("o"));
  // An unknown column reads as NULL and 0 rather than failing the read.
  EXPECT_TRUE(rows.columnIsNull("nosuchcolumn"));
  EXPECT_EQ(rows.int64ForColumn("nosuchcolumn"), 0);

  Dictionary row = rows.rowDictionary();
  EXPECT_TRUE(row["n"].is_null());
  EXPECT_TRUE(row["i"].is_number_integer());
  EXPECT_TRUE(row["d"].is_number_float());
  EXPECT_EQ(row["s"], "text");
  ASSERT_TRUE(row["b"].is_binary());
  // As the plain byte vector it is, which clang's C++20 comparison rules
  // would otherwise find ambiguous.
  EXPECT_EQ(static_cast<const SqliteBytes&>(row["b"].get_binary()), (SqliteBytes{0, 1, 255}));
  // The bool true was stored as the integer 1.
  EXPECT_EQ(row["f"], 1);
  EXPECT_TRUE(row["u"].is_number_float());  // beyond int64: a double, never a negative
  EXPECT_FALSE(rows.next());

  // Fewer arguments than placeholders is an error, not a silent NULL.
  EXPECT_FALSE(db.executeUpdate("INSERT INTO kinds (n, i) VALUES (?, ?)", {1}));
  EXPECT_EQ(db.lastErrorCode(), SQLITE_RANGE);
  // The row count staying at 1 shows the short-argument insert wrote nothing.
  EXPECT_EQ(countRows(db, "kinds"), 1);
}

TEST_F(SqliteTest, ArgumentsBeyondThePlaceholdersAreRefused) {
  // An argument the SQL has no place for means SQL and caller disagree.
  EXPECT_FALSE(db.executeUpdate("INSERT INTO t (v) VALUES (?)", {"a", "b"}));
  EXPECT_EQ(db.lastErrorCode(), SQLITE_RANGE);
  // Zero placeholders and one argument is refused the same way.
  EXPECT_FALSE(db.executeUpdate("DELETE FROM t", {1}));
  EXPECT_EQ(db.lastErrorCode(), SQLITE_RANGE);
  // A refused query still yields a cursor, one whose next() is false.
  EXPECT_FALSE(db.query("SELECT v FROM t WHERE v = ?", {"a", "a"}).next());
  EXPECT_EQ(db.lastErrorCode(), SQLITE_RANGE);
  EXPECT_EQ(countRows(db, "t"), 0);
  // The exact count still runs, the same statement again from the cache.
  EXPECT_TRUE(db.executeUpdate("INSERT INTO t (v) VALUES (?)", {"a"}));
  EXPECT_EQ(countRows(db, "t"), 1);
}

TEST_F(SqliteTest, QuotesInArgumentsStayData) {
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(db.executeUpdate("INSERT INTO t (v) VALUES (?)", {hostile}));
  auto rows = db.executeQuery("SELECT v FROM t WHERE v = ?", {hostile});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["v"], hostile);
  // The always-true fragment matches nothing because it is bound as a literal value to compare,
  // not spliced into the SQL.
  EXPECT_TRUE(db.executeQuery("SELECT v FROM t WHERE v = ?", {"' OR '1'='1"}).empty());
  // Table t still exists with its one row, so the stored quote never ran as SQL.
  EXPECT_EQ(countRows(db, "t"), 1);
}

TEST_F(SqliteTest, QueryAnswersRowsAsDictionariesInColumnOrder) {
  ASSERT_TRUE(db.executeUpdate("INSERT INTO t (v) VALUES (?)", {nullptr}));
  ASSERT_TRUE(db.executeUpdate("INSERT INTO t (v) VALUES (?)", {SqliteBytes{}}));
  auto rows = db.executeQuery("SELECT * FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  // The dump lists id before v, the table's column order, and a bound nullptr reads back as null.
  EXPECT_EQ(rows[0].dump(), R"({"id":1,"v":null})");
  // An empty blob is an empty value, not NULL.
  ASSERT_TRUE(rows[1]["v"].is_binary());
  EXPECT_TRUE(rows[1]["v"].get_binary().empty());
  // No matching rows gives an empty vector without setting hadError: an empty result is not an
  // error.
  EXPECT_TRUE(db.executeQuery("SELECT * FROM t WHERE id > 5").empty());
  EXPECT_FALSE(db.hadError());
}

TEST_F(SqliteTest, StatementCacheReusesAndSurvivesOverlapAndSchemaChange) {
  db.setShouldCacheStatements(true);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db.executeUpdate("INSERT INTO t (v) VALUES (?)", {i}));
  }
  // Three inserts with identical SQL text share one cached statement.
  EXPECT_EQ(db.cachedStatementCount(), 1u);

  // The same SQL while a cursor of it is still open gets its own statement.
  const std::string select = "SELECT v FROM t WHERE id >= ? ORDER BY id";
  auto outer = db.query(select, {1});
  ASSERT_TRUE(outer.next());
  // Opened while outer is still stepping the same SQL; ids 1 to 3 hold v 0 to 2, so id >= 3 gives
  // v = 2.
  auto inner = db.query(select, {3});
  ASSERT_TRUE(inner.next());
  EXPECT_EQ(inner.int64ForColumn("v"), 2);
  // Outer is still on its first row, v = 0, untouched by inner's statement.
  EXPECT_EQ(outer.int64ForColumn("v"), 0);
  ASSERT_TRUE(outer.next());
  EXPECT_EQ(outer.int64ForColumn("v"), 1);
  inner.close();
  outer.close();
  EXPECT_EQ(db.executeQuery(select, {2}).size(), 2u);  // reused after release
  // The insert plus one entry for the select text: the overlap did not leave a second entry for
  // the same SQL.
  EXPECT_EQ(db.cachedStatementCount(), 2u);

  // The schema changes while statements on t sit in the cache; the new column reads with its
  // default for existing rows.
  ASSERT_TRUE(db.executeUpdate("ALTER TABLE t ADD COLUMN w DEFAULT 7"));
  auto rows = db.executeQuery("SELECT * FROM t WHERE id = ?", {1});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["w"], 7);

  db.setShouldCacheStatements(false);
  // Turning caching off empties the cache.
  EXPECT_EQ(db.cachedStatementCount(), 0u);
}

// Statements whose text carries their values are each met once; the cache
// must not keep every one of them.
TEST_F(SqliteTest, StatementCacheStaysBounded) {
  db.setShouldCacheStatements(true);
  const size_t bound = SqliteDatabase::kMaxCachedStatements;
  for (size_t i = 0; i < 3 * bound; ++i) {
    // Each pass has distinct SQL text, so 3 * bound statements are met once each; the count ending
    // at bound shows the older ones were dropped.
    ASSERT_TRUE(db.executeUpdate("DELETE FROM t WHERE id IN(" + std::to_string(i) + ")"));
    ASSERT_EQ(countRows(db, "t"), 0);
  }
  EXPECT_EQ(db.cachedStatementCount(), bound);

  // Statements held by open cursors cannot be dropped: the cache grows past
  // its bound while they are open and comes back to it afterwards.
  std::vector<platform::SqliteRows> open;
  for (size_t i = 0; i < bound + 10; ++i) {
    // Each cursor has its own SQL text and stays mid-step, so its statement is held.
    open.push_back(db.query("SELECT " + std::to_string(i) + " AS n"));
    ASSERT_TRUE(open.back().next());
  }
  // Exactly bound + 10: the held statements all stay, and entries not held were dropped to make
  // room.
  EXPECT_EQ(db.cachedStatementCount(), bound + 10);
  EXPECT_EQ(open.front().int64ForColumn("n"), 0);
  open.clear();
  // One more statement runs after the cursors close, and the count is checked after it.
  ASSERT_TRUE(db.executeUpdate("DELETE FROM t WHERE id IN(-1)"));
  EXPECT_EQ(db.cachedStatementCount(), bound);
}

TEST_F(SqliteTest, TransactionsCommitOrRollBack) {
  {
    SqliteTransaction transaction(db);
    ASSERT_TRUE(transaction.active());
    EXPECT_TRUE(db.isInTransaction());
    // A second begin inside an open transaction returns false instead of nesting.
    EXPECT_FALSE(db.beginTransaction());  // no nesting of plain transactions
    ASSERT_TRUE(db.executeUpdate("INSERT INTO t (v) VALUES ('kept')"));
    EXPECT_TRUE(transaction.commit());
  }
  {
    SqliteTransaction transaction(db);
    // Going out of scope without commit rolls this row back.
    ASSERT_TRUE(db.executeUpdate("INSERT INTO t (v) VALUES ('dropped by scope')"));
  }
  ASSERT_TRUE(db.beginTransaction());
  ASSERT_TRUE(db.executeUpdate("INSERT INTO t (v) VALUES ('dropped explicitly')"));
  ASSERT_TRUE(db.rollback());
  EXPECT_FALSE(db.isInTransaction());
  auto rows = db.executeQuery("SELECT v FROM t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["v"], "kept");
  // Commit with no open transaction fails.
  EXPECT_FALSE(db.commit());
}

TEST_F(SqliteTest, SavepointRollbackKeepsOuterWork) {
  ASSERT_TRUE(db.beginTransaction());
  ASSERT_TRUE(db.executeUpdate("INSERT INTO t (v) VALUES ('outer')"));
  {
    SqliteSavepoint first(db);
    ASSERT_TRUE(first.active());
    ASSERT_TRUE(db.executeUpdate("INSERT INTO t (v) VALUES ('first')"));
    {
      SqliteSavepoint nested(db);
      ASSERT_TRUE(nested.active());
      // Distinct names let the nested rollback and the outer release act on the right savepoint.
      EXPECT_NE(nested.name(), first.name());
      ASSERT_TRUE(db.executeUpdate("INSERT INTO t (v) VALUES ('nested')"));
      // Undoes only 'nested'; 'outer' and 'first' stay.
      EXPECT_TRUE(nested.rollback());
    }
    EXPECT_TRUE(first.release());
  }
  {
    // Leaving scope without release undoes 'scope', yet the outer transaction stays open for the
    // commit below.
    SqliteSavepoint undoneByScope(db);
    ASSERT_TRUE(db.executeUpdate("INSERT INTO t (v) VALUES ('scope')"));
  }
  ASSERT_TRUE(db.commit());
  std::vector<std::string> values;
  for (auto& row : db.executeQuery("SELECT v FROM t ORDER BY id")) {
    values.push_back(row["v"]);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"outer", "first"}));
}

TEST_F(SqliteTest, MultiStatementExecuteAndSingleStatementGuard) {
  EXPECT_TRUE(db.executeStatements(
      "CREATE TABLE a (x);CREATE INDEX IF NOT EXISTS ax ON a (x);INSERT INTO a VALUES (1);"));
  EXPECT_EQ(countRows(db, "a"), 1);
  EXPECT_FALSE(db.executeStatements("INSERT INTO a VALUES (2);BROKEN;INSERT INTO a VALUES (3)"));
  EXPECT_NE(db.lastErrorMessage().find("syntax error"), std::string::npos);
  // With no surrounding transaction, the insert before the broken statement stays and the one
  // after never runs, so the count is 2.
  EXPECT_EQ(countRows(db, "a"), 2);  // stops at the failure

  // executeUpdate would otherwise run only the first statement.
  EXPECT_FALSE(db.executeUpdate("INSERT INTO a VALUES (4); DELETE FROM a"));
  EXPECT_EQ(countRows(db, "a"), 2);
  // A single statement followed only by a trailing comment is accepted.
  EXPECT_TRUE(db.executeUpdate("INSERT INTO a VALUES (5); -- trailing note"));
  EXPECT_EQ(countRows(db, "a"), 3);
}

TEST_F(SqliteTest, ColumnExists) {
  EXPECT_TRUE(db.columnExists("t", "v"));
  EXPECT_TRUE(db.columnExists("t", "V"));
  EXPECT_FALSE(db.columnExists("t", "missing"));
  EXPECT_FALSE(db.columnExists("nosuchtable", "v"));
  // A table name carrying quotes and SQL answers false, and the next check shows t still exists.
  EXPECT_FALSE(db.columnExists("t\" ; DROP TABLE t; --", "v"));
  // id, the integer primary key, is reported like any other column.
  EXPECT_TRUE(db.columnExists("t", "id"));
}

TEST_F(SqliteTest, ErrorsCarryCodeAndMessage) {
  EXPECT_FALSE(db.executeUpdate("SELEC nothing"));
  EXPECT_EQ(db.lastErrorCode(), SQLITE_ERROR);
  EXPECT_NE(db.lastErrorMessage().find("syntax error"), std::string::npos);

  auto rows = db.query("SELECT * FROM nosuchtable");
  EXPECT_FALSE(rows.valid());
  EXPECT_FALSE(rows.next());
  EXPECT_NE(db.lastErrorMessage().find("no such table"), std::string::npos);

  ASSERT_TRUE(db.executeUpdate("CREATE TABLE u (k TEXT NOT NULL UNIQUE)"));
  ASSERT_TRUE(db.executeUpdate("INSERT INTO u VALUES (?)", {"a"}));
  // A success resets the error code to 0.
  EXPECT_EQ(db.lastErrorCode(), 0);
  EXPECT_FALSE(db.executeUpdate("INSERT INTO u VALUES (?)", {"a"}));
  EXPECT_EQ(db.lastErrorCode(), SQLITE_CONSTRAINT);

  db.close();
  EXPECT_FALSE(db.executeUpdate("INSERT INTO u VALUES ('b')"));
  // Any use after close fails with SQLITE_MISUSE.
  EXPECT_EQ(db.lastErrorCode(), SQLITE_MISUSE);
}

TEST(SqliteFileTest, DatabaseFilesAreCreatedPrivate) {
  testsupport::TempDir dir;
  auto fresh = dir / "fresh.sqlite";
  {
    SqliteDatabase db(fresh.string());
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(db.executeUpdate("CREATE TABLE x (y)"));
  }
  // A newly created file is owner read/write only.
  EXPECT_EQ(modeOf(fresh), 0600);

  auto existing = dir / "existing.sqlite";
  std::ofstream(existing).close();
  // An existing 0644 file is tightened to 0600 on open.
  std::filesystem::permissions(existing, std::filesystem::perms(0644));
  SqliteDatabase db(existing.string());
  ASSERT_TRUE(db.open());
  EXPECT_EQ(modeOf(existing), 0600);

  // A path whose folder is missing fails with SQLITE_CANTOPEN, and open does not create the
  // folder.
  SqliteDatabase nowhere((dir / "missing-folder" / "x.sqlite").string());
  EXPECT_FALSE(nowhere.open());
  EXPECT_EQ(nowhere.lastErrorCode(), SQLITE_CANTOPEN);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
}

// A write-ahead journal that a second connection reads while the first is
// open, with synchronous=FULL; its files as private as the database, also
// under a permissive umask and when an earlier run left one readable.
TEST(SqliteFileTest, WriteAheadLogKeepsTheFilesPrivate) {
  testsupport::TempDir dir;
  // Under umask 022 new files would be 0644, so the 0600 checks show the wrapper sets the mode
  // itself.
  const mode_t previous = ::umask(022);
  const std::string path = (dir / "wal.sqlite").string();
  const std::string leftOver = path + "-journal";
  // A rollback journal, left as from an earlier run, is created 0644 before the database opens.
  std::ofstream(leftOver).close();
  std::filesystem::permissions(leftOver, std::filesystem::perms(0644));
  SqliteDatabase db(path);
  ASSERT_TRUE(db.open());
  EXPECT_EQ(modeOf(leftOver), 0600);
  ASSERT_TRUE(db.useWriteAheadLog()) << db.lastErrorMessage();
  ASSERT_TRUE(db.executeUpdate("CREATE TABLE t (v)"));
  ASSERT_TRUE(db.executeUpdate("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(db.executeQuery("PRAGMA journal_mode")[0]["journal_mode"], "wal");
  EXPECT_EQ(db.executeQuery("PRAGMA synchronous")[0]["synchronous"], 2);
  // Only the companion files that exist are checked.
  for (const auto& companion : SqliteDatabase::companionFiles(path)) {
    if (std::filesystem::exists(companion)) {
      EXPECT_EQ(modeOf(companion), 0600) << companion;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(path + "-shm"));
  // A second connection sees the committed row while db is still open.
  SqliteDatabase reader(path);
  ASSERT_TRUE(reader.open());
  EXPECT_EQ(countRows(reader, "t"), 1);
  ::umask(previous);

  SqliteDatabase memory(":memory:");
  ASSERT_TRUE(memory.open());
  // An in-memory database cannot use the write-ahead mode, so this returns false with the error
  // set.
  EXPECT_FALSE(memory.useWriteAheadLog());
  EXPECT_TRUE(memory.hadError());
}

// A reader that holds the checkpoint back lets the journal grow past its
// limit; once it lets go, the next commits cut the journal back to the limit
// exactly.
TEST(SqliteFileTest, TheJournalShrinksToItsLimitOnceAReaderLetsGo) {
  testsupport::TempDir dir;
  const std::string path = (dir / "grown.sqlite").string();
  auto journalSize = [&] {
    return static_cast<int64_t>(std::filesystem::file_size(path + "-wal"));
  };
  SqliteDatabase db(path);
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(db.useWriteAheadLog()) << db.lastErrorMessage();
  ASSERT_TRUE(db.executeUpdate("CREATE TABLE t (v BLOB)"));
  SqliteDatabase reader(path);
  ASSERT_TRUE(reader.open());
  // The reader's open transaction pins its snapshot, so checkpoints cannot reset the log and it
  // keeps growing.
  ASSERT_TRUE(reader.executeUpdate("BEGIN"));
  ASSERT_EQ(countRows(reader, "t"), 0);
  const SqliteBytes blob(64 * 1024, 7);
  auto insert = [&] { ASSERT_TRUE(db.executeUpdate("INSERT INTO t VALUES (?)", {blob})); };
  // Grows the log past twice the limit, so the later shrink is visible.
  while (journalSize() <= 2 * SqliteDatabase::kJournalSizeLimitBytes) {
    insert();
  }
  // Once the reader lets go, the two commits that follow bring the log to exactly the limit.
  ASSERT_TRUE(reader.executeUpdate("COMMIT"));
  insert();
  insert();
  EXPECT_EQ(journalSize(), SqliteDatabase::kJournalSizeLimitBytes);
}

// Leaving the write-ahead mode leaves the database file whole on its own,
// with no companion beside it, and the connection in use; another
// connection on the file keeps it in the mode, without a wait.
TEST(SqliteFileTest, ClosingTheJournalLeavesTheFileWholeOnItsOwn) {
  testsupport::TempDir dir;
  const std::string path = (dir / "closed.sqlite").string();
  SqliteDatabase db(path);
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(db.useWriteAheadLog());
  ASSERT_TRUE(db.executeUpdate("CREATE TABLE t (v)"));
  ASSERT_TRUE(db.executeUpdate("INSERT INTO t VALUES (1)"));
  {
    SqliteDatabase other(path);
    ASSERT_TRUE(other.open());
    ASSERT_EQ(countRows(other, "t"), 1);
    // While another connection has the file open, leaving the mode fails at once and sets the
    // error.
    EXPECT_FALSE(db.closeWriteAheadLog());
    EXPECT_TRUE(db.hadError());
  }
  // With the other connection closed, leaving the mode succeeds and no companion file remains.
  ASSERT_TRUE(db.closeWriteAheadLog()) << db.lastErrorMessage();
  for (const auto& companion : SqliteDatabase::companionFiles(path)) {
    EXPECT_FALSE(std::filesystem::exists(companion)) << companion;
  }
  const auto copy = dir / "copy.sqlite";
  // The copied file alone holds the row, so the log's content reached the main file.
  std::filesystem::copy_file(path, copy);
  SqliteDatabase copied(copy.string());
  ASSERT_TRUE(copied.open());
  EXPECT_EQ(countRows(copied, "t"), 1);
  ASSERT_TRUE(db.executeUpdate("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(countRows(db, "t"), 2);
  // The connection stays usable and can enter the mode again.
  EXPECT_TRUE(db.useWriteAheadLog());

  SqliteDatabase closed(path);
  // A connection never opened cannot leave the mode.
  EXPECT_FALSE(closed.closeWriteAheadLog());
}

class SqliteQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The queue opens its database when constructed.
    ASSERT_TRUE(queue.isOpen());
    queue.inDatabase(
        [](SqliteDatabase& db) { ASSERT_TRUE(db.executeUpdate("CREATE TABLE t (v)")); });
  }

  int64_t count() {
    int64_t n = -1;
    // Counting also goes through the queue, so it is serialized with the tests' own work.
    queue.inDatabase([&](SqliteDatabase& db) { n = countRows(db, "t"); });
    return n;
  }

  testsupport::TempDir dir;
  SqliteQueue queue{(dir / "queue.sqlite").string()};
};

TEST_F(SqliteQueueTest, InTransactionCommitsUnlessRollbackIsSet) {
  // Leaving the flag unset commits and answers true.
  EXPECT_TRUE(queue.inTransaction([](SqliteDatabase& db, bool&) {
    ASSERT_TRUE(db.executeUpdate("INSERT INTO t VALUES (1)"));
  }));
  // Setting the flag rolls back insert 2 and answers false.
  EXPECT_FALSE(queue.inTransaction([](SqliteDatabase& db, bool& rollback) {
    ASSERT_TRUE(db.executeUpdate("INSERT INTO t VALUES (2)"));
    rollback = true;
  }));
  // The exception reaches the caller and insert 3 is rolled back, so only row 1 remains.
  EXPECT_THROW(queue.inTransaction([](SqliteDatabase& db, bool&) {
    db.executeUpdate("INSERT INTO t VALUES (3)");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteQueueTest, NestedCallIsRefusedInsteadOfDeadlocking) {
  // Console capture records the messages logged for the refused nested calls.
  platform::Console::shared().startCapture();
  bool innerRan = false;
  bool nestedAnswer = true;
  bool nestedTransaction = true;
  EXPECT_TRUE(queue.inDatabase([&](SqliteDatabase& db) {
    // Calling the queue again from inside its own block returns false at once and never runs the
    // inner block.
    nestedAnswer = queue.inDatabase([&](SqliteDatabase&) { innerRan = true; });
    nestedTransaction = queue.inTransaction([&](SqliteDatabase&, bool&) { innerRan = true; });
    EXPECT_TRUE(db.executeUpdate("INSERT INTO t VALUES (1)"));
  }));
  auto lines = platform::Console::shared().stopCapture();
  EXPECT_FALSE(nestedAnswer);
  EXPECT_FALSE(nestedTransaction);
  EXPECT_FALSE(innerRan);
  // One logged line per refused call.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("inDatabase refused"), std::string::npos);
  EXPECT_EQ(count(), 1);  // the queue is usable again afterwards
}

TEST_F(SqliteQueueTest, TwoThreadsShareTheQueueSafely) {
  constexpr int kPerThread = 200;
  auto writer = [&](int base) {
    for (int i = 0; i < kPerThread; ++i) {
      // Alternates inDatabase and inTransaction, so both paths compete for the queue.
      if (i % 2 == 0) {
        queue.inDatabase(
            [&](SqliteDatabase& db) { db.executeUpdate("INSERT INTO t VALUES (?)", {base + i}); });
      } else {
        queue.inTransaction([&](SqliteDatabase& db, bool&) {
          db.executeUpdate("INSERT INTO t VALUES (?)", {base + i});
          db.executeQuery("SELECT count(*) FROM t");
        });
      }
    }
  };
  std::thread first(writer, 0);
  // Bases 0 and 100000 keep the two threads' values apart.
  std::thread second(writer, 100000);
  first.join();
  second.join();
  // Every one of the 400 inserts landed.
  EXPECT_EQ(count(), 2 * kPerThread);
}

}  // namespace
