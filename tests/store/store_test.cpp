/*
 * Runs Store against a real SQLite file in a temporary directory and checks what it keeps, what it
 * refuses and what ends up on disk. StoreTest gives each test its own directory, key and path, and
 * open() builds a Store on them, so a test can close one Store and read the same rows through the
 * next. RawDb opens the same file without the cipher, to look at stored bytes and schema, to
 * damage a value or to prepare an older database. Inner blocks in the tests mark where a Store or
 * a raw connection is closed before the next step.
 */
#include "store/store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <set>

namespace brelvo {
namespace {

using testing::TempDir;

// The key is captured by value, so the cipher does not depend on the caller's string staying
// alive. The callback ignores its string argument and hands back the same key on each call.
std::shared_ptr<ColumnCipher> cipher_with(const std::string& key) {
  return std::make_shared<ColumnCipher>([key](std::string&) { return std::optional<std::string>(key); });
}

// Leaves item_id and created_at unset, so the store has to fill them in. Tests that need a body,
// author or other field set it on the result.
Item item(const std::string& instance, const std::string& capability, const std::string& source, double ts,
          std::optional<std::string> subject = std::nullopt) {
  Item it;
  it.instance_id = instance;
  it.provider = "graph";
  it.capability = capability;
  it.source_id = source;
  it.ts = ts;
  it.subject = std::move(subject);
  return it;
}

// Raw access to the file, as another program (or an attacker with the file) sees it.
struct RawDb {
  sqlite3* db = nullptr;
  // sqlite3_open creates a missing file but not a missing directory, so a test that comes here
  // before any Store must create the parent directory first.
  explicit RawDb(const fs::path& p) { sqlite3_open(p.c_str(), &db); }
  ~RawDb() { sqlite3_close(db); }
  int version() { return schema_version(db); }
  // Returns the first column of each row as raw bytes, with NULL read as an empty string. A
  // statement without rows, such as an UPDATE, is still run by the first step and gives an empty
  // list.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      const void* p = sqlite3_column_blob(s, 0);
      // The length is passed along because encrypted values are binary and may hold zero bytes,
      // where a plain C string would stop.
      out.emplace_back(p ? static_cast<const char*>(p) : "", static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    }
    sqlite3_finalize(s);
    return out;
  }
};

class StoreTest : public ::testing::Test {
 protected:
  // Must stay declared before path, whose initializer uses it; members are initialized in
  // declaration order.
  TempDir dir;
  // Made once per test, so every Store that open() returns within a test can decrypt what an
  // earlier one wrote.
  std::string key = Fernet::generate_key();
  // The fixture does not create the cfg directory. Opening a Store has to do that, and the first
  // test checks the mode it gets.
  fs::path path = dir / "cfg" / "store.db";
  std::unique_ptr<Store> open() { return std::make_unique<Store>(path, cipher_with(key)); }
};

TEST_F(StoreTest, NewFileIsMigratedPrivateAndEncrypted) {
  auto store = open();
  store->upsert_item(item("i1", "mail", "s1", 1.0, "Quarterly numbers"));
  RawDb raw(path);
  EXPECT_EQ(raw.version(), LATEST_VERSION);
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{"connector_instances", "digests", "items", "links", "session_speakers",
                                      "summaries", "sync_state", "voice_profiles"}));
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'").size(), 7u);
  auto cols = raw.column("SELECT name FROM pragma_table_info('items')");
  // Guards the size() - 2 below, which would wrap around on a shorter list.
  ASSERT_GE(cols.size(), 2u);
  EXPECT_EQ(cols[cols.size() - 2], "account");
  EXPECT_EQ(cols.back(), "attendees");
  // WAL mode is recorded in the database file, so this separate connection sees the mode the store
  // chose.
  EXPECT_EQ(raw.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  auto subject = raw.column("SELECT subject FROM items");
  ASSERT_EQ(subject.size(), 1u);
  // A stored value starts with the byte 0x01, and the readable text must not occur anywhere in it.
  EXPECT_EQ(subject[0][0], '\x01');
  EXPECT_EQ(subject[0].find("Quarterly"), std::string::npos);

  // The empty suffix stands for the database itself. The store is still open here, so its side
  // files may exist too; one that does not is passed over.
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    fs::path p = path.string() + suffix;
    if (::stat(p.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StoreTest, UpsertsKeepIdsAndCreationTimes) {
  auto store = open();
  Item first = store->upsert_item(item("i1", "mail", "s1", 5.0, "one"));
  EXPECT_EQ(first.item_id.size(), 16u);
  // This item carries no id. The store has to recognize the row by its instance and source ids,
  // then replace subject and time while keeping item_id and created_at.
  Item second = store->upsert_item(item("i1", "mail", "s1", 6.0, "two"));
  EXPECT_EQ(second.item_id, first.item_id);
  EXPECT_EQ(second.created_at, first.created_at);
  auto items = store->list_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].subject, "two");
  EXPECT_EQ(items[0].ts, 6.0);

  ConnectorInstance inst;
  inst.instance_id = "i1";
  inst.provider = "graph";
  inst.capabilities = {"mail", "calendar"};
  inst.config = json{{"include", json::array({"a"})}};
  ConnectorInstance a = store->upsert_instance(inst);
  inst.display_name = "Work";
  ConnectorInstance b = store->upsert_instance(inst);
  EXPECT_EQ(b.created_at, a.created_at);
  // Not strictly greater, because both writes can fall on the same clock reading.
  EXPECT_GE(b.updated_at, a.updated_at);
  auto got = store->get_instance("i1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->display_name, "Work");
  EXPECT_EQ(got->capabilities, inst.capabilities);
  EXPECT_EQ(got->config, inst.config);

  // A second row with the same (instance_id, source_id) breaks the uniqueness rule.
  RawDb raw(path);
  // The id 'x' is new to the table, so a clash on item_id cannot be what refuses the row.
  EXPECT_NE(sqlite3_exec(raw.db,
                         "INSERT INTO items (item_id, instance_id, provider, capability, source_id, ts, created_at) "
                         "VALUES ('x', 'i1', 'p', 'mail', 's1', 1, 1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
}

TEST_F(StoreTest, ListingFiltersOrdersAndLimits) {
  auto store = open();
  store->upsert_item(item("i1", "calendar", "c1", 10));
  store->upsert_item(item("i1", "calendar", "c2", 20));
  store->upsert_item(item("i1", "calendar", "c3", 30));
  store->upsert_item(item("i1", "mail", "m1", 15));
  store->upsert_item(item("i2", "calendar", "c9", 40));
  auto sources = [](const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const auto& it : items) out.push_back(it.source_id);
    return out;
  };
  // Without newest_first the oldest come first, and the limit cuts after sorting: of the times 10,
  // 20 and 30 it keeps 10 and 20, while newest first keeps 30 and 20.
  EXPECT_EQ(sources(store->list_items({.instance_id = "i1", .capability = "calendar", .limit = 2})),
            (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(
      sources(store->list_items({.instance_id = "i1", .capability = "calendar", .limit = 2, .newest_first = true})),
      (std::vector<std::string>{"c3", "c2"}));
  // The bound is exclusive: c2 at exactly 20 is left out, and only the times 30 and 40 remain,
  // across both instances.
  EXPECT_EQ(sources(store->list_items({.since = 20.0})), (std::vector<std::string>{"c3", "c9"}));
  // A value that looks like SQL is only ever a value.
  EXPECT_TRUE(store->list_items({.instance_id = "i1' OR '1'='1"}).empty());
  EXPECT_EQ(store->list_items().size(), 5u);
}

// Listing without content gives the full listing's items in its order (times shared by several
// items included), reads past a body that no longer decrypts, and one body is read on its own.
TEST_F(StoreTest, StartsAreListedAsTheItemsAndBodiesReadOneByOne) {
  auto store = open();
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    // The times take only 13 values for 40 items, so many are shared: items 0, 13, 26 and 39 all
    // get time 0. This is what puts the order among equal times to the test.
    Item it = item(i % 3 ? "i1" : "i2", i % 4 ? "calendar" : "mail", "s" + std::to_string(i), (i * 7) % 13,
                   "subject " + std::to_string(i));
    // Every fifth item stays without a body, so item_body() is also checked on an item that exists
    // but has none.
    if (i % 5) it.body = "body " + std::to_string(i);
    ids.push_back(store->upsert_item(it).item_id);
  }
  const ItemQuery queries[] = {
      {},
      {.capability = "calendar"},
      {.capability = "calendar", .since = 4.0, .limit = 9},
      {.instance_id = "i1", .from = 3.0, .until = 9.0},
      {.capability = "calendar", .limit = 7, .newest_first = true},
      {.instance_id = "i2", .capability = "mail", .newest_first = true},
  };
  for (std::size_t q = 0; q < std::size(queries); ++q) {
    SCOPED_TRACE(q);
    std::vector<std::pair<std::string, double>> full, starts;
    for (const Item& it : store->list_items(queries[q])) full.emplace_back(it.item_id, it.ts);
    for (const ItemStart& it : store->list_item_starts(queries[q])) starts.emplace_back(it.item_id, it.ts);
    // Compares whole sequences, so both listings must filter alike, cut at the same limit and
    // break ties between equal times the same way.
    EXPECT_EQ(starts, full);
  }
  for (const Item& it : store->list_items()) EXPECT_EQ(store->item_body(it.item_id), it.body) << it.source_id;
  EXPECT_EQ(store->item_body("no-such-item"), std::nullopt);

  // One body's token changed in the file: listings leave that item out and count it, and only
  // reading that body fails.
  {
    RawDb raw(path);
    sqlite3_stmt* st = nullptr;
    // substr counts from 1: positions 1 to 40 stay, the byte 0x21 takes position 41 and the rest
    // follows from 42, so the length is unchanged. Item 1 is a fit target because 1 % 5 is not 0
    // and it therefore has a body.
    ASSERT_EQ(sqlite3_prepare_v2(raw.db,
                                 "UPDATE items SET body = substr(body, 1, 40) || X'21' || substr(body, 42) "
                                 "WHERE item_id = ?",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, ids[1].c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  std::int64_t unreadable = 0;
  EXPECT_EQ(store->list_items({}, &unreadable).size(), 39u);
  EXPECT_EQ(unreadable, 1);
  EXPECT_THROW(store->item_body(ids[1]), StoreDecryptError);
  // The starts still number 40, since listing them does not depend on the damaged body.
  EXPECT_EQ(store->list_item_starts().size(), 40u);
  EXPECT_EQ(store->item_body(ids[2]), "body 2");
}

TEST_F(StoreTest, DeletingAnInstanceKeepsSummariesAndSummaryLookupIsChunked) {
  auto store = open();
  ConnectorInstance inst;
  inst.instance_id = "i1";
  inst.provider = "graph";
  store->upsert_instance(inst);
  // Kept for its id, which the summary refers to and which is still needed once the item itself is
  // gone.
  Item kept = store->upsert_item(item("i1", "mail", "m1", 1));
  SyncState state;
  state.instance_id = "i1";
  state.capability = "mail";
  state.cursor = "delta-1";
  store->set_sync_state(state);
  Summary s;
  s.body = "summary of m1";
  s.item_id = kept.item_id;
  store->add_summary(s);

  EXPECT_FALSE(store->delete_instance("nope"));
  EXPECT_TRUE(store->delete_instance("i1"));
  EXPECT_TRUE(store->list_items().empty());
  EXPECT_FALSE(store->get_sync_state("i1", "mail"));
  // Items and sync state go with their instance, but the summary stays and is still found by the
  // deleted item's id.
  EXPECT_EQ(store->summaries_for(kept.item_id, std::nullopt).size(), 1u);

  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back("id-" + std::to_string(i));
  // Position 1500 lies beyond the first chunk, so the summary is found only if the results of
  // later chunks are gathered too.
  ids[1500] = kept.item_id;
  auto before = store->query_count();
  auto found = store->summaries_for_items(ids);
  // Three queries for 2000 ids mean a chunk holds between 667 and 999 of them. A change of chunk
  // size outside that range changes this count.
  EXPECT_EQ(store->query_count() - before, 3u);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.at(kept.item_id).at(0).body, "summary of m1");
  EXPECT_TRUE(store->summaries_for_items({}).empty());
}

// One item by its id, every column read back and decrypted; an unknown id (or one that looks
// like SQL) finds nothing.
TEST_F(StoreTest, OneItemIsReadByItsId) {
  Item stored;
  {
    auto store = open();
    Item it = item("i1", "mail", "m1", 12.5, "Budget review");
    it.author = "ana@example.org";
    it.thread_id = "t-7";
    it.url = "https://mail.example.org/m1";
    it.account = "work";
    it.attendees = 4;
    it.body = "Numbers attached.";
    // The returned copy holds the id and creation time the store assigned, which are compared
    // after reopening.
    stored = store->upsert_item(it);
    // A second row makes sure the lookup selects by id and does not just return the only item
    // there is.
    store->upsert_item(item("i1", "mail", "m2", 13.0, "Other"));
  }
  auto store = open();
  auto got = store->get_item(stored.item_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->item_id, stored.item_id);
  EXPECT_EQ(got->instance_id, "i1");
  EXPECT_EQ(got->provider, "graph");
  EXPECT_EQ(got->capability, "mail");
  EXPECT_EQ(got->source_id, "m1");
  EXPECT_EQ(got->ts, 12.5);
  EXPECT_EQ(got->author, "ana@example.org");
  EXPECT_EQ(got->thread_id, "t-7");
  EXPECT_EQ(got->url, "https://mail.example.org/m1");
  EXPECT_EQ(got->account, "work");
  EXPECT_EQ(got->attendees, 4);
  EXPECT_EQ(got->subject, "Budget review");
  EXPECT_EQ(got->body, "Numbers attached.");
  EXPECT_EQ(got->created_at, stored.created_at);
  EXPECT_EQ(store->get_item("no-such-item"), std::nullopt);
  EXPECT_EQ(store->get_item("x' OR '1'='1"), std::nullopt);
}

// A link gets an id unless it brings one, and its absent ends stay absent.
TEST_F(StoreTest, AddedLinksKeepTheirEndsAndIds) {
  std::string assigned;
  {
    auto store = open();
    Link made = store->add_link({.kind = "task_from_item", .item_id = "it-1", .task_id = "task-1"});
    EXPECT_EQ(made.link_id.size(), 16u);
    EXPECT_GT(made.created_at, 0.0);
    assigned = made.link_id;
    Link named = store->add_link({.kind = "meeting", .link_id = "own-id", .meeting_id = "mt-1"});
    EXPECT_EQ(named.link_id, "own-id");
  }
  auto store = open();
  // Three absent ends mean no filter, so this reads back both links.
  auto all = store->links_for(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  std::map<std::string, Link> by_id;
  // Indexed by id so that the checks do not depend on the order in which links are listed.
  for (const Link& l : all) by_id[l.link_id] = l;
  // Checked before the lookups below, because operator[] on a map would quietly insert an empty
  // link for a missing id.
  ASSERT_TRUE(by_id.count(assigned));
  ASSERT_TRUE(by_id.count("own-id"));
  const Link& a = by_id[assigned];
  EXPECT_EQ(a.kind, "task_from_item");
  EXPECT_EQ(a.item_id, "it-1");
  EXPECT_EQ(a.task_id, "task-1");
  EXPECT_EQ(a.meeting_id, std::nullopt);
  const Link& b = by_id["own-id"];
  EXPECT_EQ(b.kind, "meeting");
  EXPECT_EQ(b.item_id, std::nullopt);
  EXPECT_EQ(b.task_id, std::nullopt);
  EXPECT_EQ(b.meeting_id, "mt-1");
  // The id is the key: a second link with it is refused.
  EXPECT_THROW(store->add_link({.kind = "meeting", .link_id = "own-id"}), StoreError);
}

// Every end given must match; none given lists every link.
TEST_F(StoreTest, LinksAreFoundByEveryEndGiven) {
  auto store = open();
  store->add_link({.kind = "k", .link_id = "L1", .item_id = "a", .task_id = "t"});
  store->add_link({.kind = "k", .link_id = "L2", .item_id = "a", .meeting_id = "m"});
  store->add_link({.kind = "k", .link_id = "L3", .task_id = "t", .meeting_id = "m"});
  store->add_link({.kind = "k", .link_id = "L4", .item_id = "b"});
  using O = std::optional<std::string>;
  struct Case {
    O item, task, meeting;
    std::set<std::string> expected;
  };
  // L1, L2 and L3 each have a different pair of the ends a, t and m. One end therefore matches two
  // links, a pair matches exactly one, and all three together match none. Matching any end instead
  // of every end would fail the pair cases.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {"L1", "L2", "L3", "L4"}},
      {"a", std::nullopt, std::nullopt, {"L1", "L2"}},
      {std::nullopt, "t", std::nullopt, {"L1", "L3"}},
      {std::nullopt, std::nullopt, "m", {"L2", "L3"}},
      {"a", "t", std::nullopt, {"L1"}},
      {"a", std::nullopt, "m", {"L2"}},
      {std::nullopt, "t", "m", {"L3"}},
      {"a", "t", "m", {}},
      {"b", std::nullopt, std::nullopt, {"L4"}},
      {"none", std::nullopt, std::nullopt, {}},
      {"a' OR '1'='1", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item.value_or("-") + " " + c.task.value_or("-") + " " + c.meeting.value_or("-"));
    std::set<std::string> found;
    for (const Link& l : store->links_for(c.item, c.task, c.meeting)) found.insert(l.link_id);
    EXPECT_EQ(found, c.expected);
  }
}

// A sync run's writes name the creation time of the instance it read: they land only while that
// very instance is stored, and never in a new instance of the same id.
TEST_F(StoreTest, RunWritesNeedTheSameInstance) {
  auto store = open();
  ConnectorInstance inst;
  inst.instance_id = "g9";
  inst.provider = "graph";
  const double first = store->upsert_instance(inst).created_at;
  enum class Then { kept, deleted, replaced };
  for (Then then : {Then::kept, Then::deleted, Then::replaced}) {
    // Clears the previous round's instance along with its item and sync state, so the counts below
    // see only this round's writes.
    store->delete_instance("g9");
    // Stands for the creation time a sync run read at its start; the writes below pass it back to
    // the store.
    const double created = store->upsert_instance(inst).created_at;
    if (then == Then::deleted) store->delete_instance("g9");
    if (then == Then::replaced) {
      store->delete_instance("g9");
      // A later creation time than the run's; the clock may not have moved.
      ASSERT_TRUE(store->upsert_instance(inst).created_at >= first);
      // Moves the new instance's time on by 1, so it differs from the run's even when both were
      // created on the same clock reading. The temporary connection closes at the end of the
      // statement.
      RawDb(path).column("UPDATE connector_instances SET created_at = created_at + 1 WHERE instance_id = 'g9'");
    }
    SyncState state;
    state.instance_id = "g9";
    state.capability = "email";
    state.cursor = "delta-1";
    if (then == Then::kept) {
      EXPECT_NO_THROW(store->upsert_item(item("g9", "email", "m1", 1), created));
      EXPECT_NO_THROW(store->set_sync_state(state, created));
      EXPECT_EQ(store->list_items().size(), 1u);
      EXPECT_EQ(store->get_sync_state("g9", "email")->cursor, "delta-1");
    } else {
      EXPECT_THROW(store->upsert_item(item("g9", "email", "m1", 1), created), InstanceReplaced);
      EXPECT_THROW(store->set_sync_state(state, created), InstanceReplaced);
      // A refused write must leave nothing behind, neither under the missing instance nor in its
      // replacement.
      EXPECT_TRUE(store->list_items().empty());
      EXPECT_FALSE(store->get_sync_state("g9", "email"));
    }
  }
  // Writes that name no instance time are not checked.
  store->delete_instance("g9");
  EXPECT_NO_THROW(store->upsert_item(item("g9", "email", "m1", 1)));
}

TEST_F(StoreTest, VoicePrints) {
  auto store = open();
  store->enroll_voice("Tobran", {1, 1});
  // The name is trimmed, so this adds a sample to the first profile instead of making a second.
  // The centroid is the mean of the samples: (1 + 3) / 2 = 2 and (1 + 5) / 2 = 3.
  VoiceProfile p = store->enroll_voice(" Tobran ", {3, 5});
  EXPECT_EQ(p.centroid, (std::vector<double>{2, 3}));
  EXPECT_EQ(p.sample_count, 2);
  EXPECT_EQ(store->list_voice_profiles().size(), 1u);
  EXPECT_THROW(store->enroll_voice("  ", {1}), VoiceProfileError);

  VoiceProfile keep = store->enroll_voice("Ana", {0});
  VoiceProfile drop = store->enroll_voice("Bo", {4});
  // Further samples for Bo go into the same profile, so drop.profile_id stays valid although drop
  // itself still shows a single sample.
  store->enroll_voice("Bo", {4});
  store->enroll_voice("Bo", {4});
  VoiceProfile merged = store->merge_voice_profiles(keep.profile_id, drop.profile_id);
  // Merging weights each centroid by its sample count: (0 * 1 + 4 * 3) / 4 = 3. An unweighted mean
  // would give 2.
  EXPECT_EQ(merged.centroid, (std::vector<double>{3}));
  EXPECT_EQ(merged.sample_count, 4);
  // The merge has already removed the dropped profile, so there is nothing left to delete.
  EXPECT_FALSE(store->delete_voice_profile(drop.profile_id));
  EXPECT_THROW(store->merge_voice_profiles(keep.profile_id, keep.profile_id), VoiceProfileError);

  // A try block instead of EXPECT_THROW, because the message is checked as well; ADD_FAILURE
  // reports the case where nothing is thrown.
  try {
    store->rename_voice_profile(keep.profile_id, "Tobran");
    ADD_FAILURE();
  } catch (const VoiceProfileNameTaken& e) {
    EXPECT_EQ(std::string(e.what()), "a voice profile named 'Tobran' already exists");
  }
  store->rename_voice_profile(keep.profile_id, "Ana");
  EXPECT_THROW(store->rename_voice_profile("missing", "X"), NoSuchVoiceProfile);

  // 0.5 and 0.25 have exact binary forms, so comparing the values read back with == is sound.
  store->set_session_speakers("20260101-100000", {{"Speaker 1", {0.5, 0.25}}});
  EXPECT_EQ(store->get_session_speakers("20260101-100000").at("Speaker 1"), (std::vector<double>{0.5, 0.25}));
  // Setting an empty map clears the session's earlier speakers; it does not leave them in place.
  store->set_session_speakers("20260101-100000", {});
  EXPECT_TRUE(store->get_session_speakers("20260101-100000").empty());
}

TEST_F(StoreTest, RowsReadAfterReopeningAndAFlippedByteLeavesTheRowOut) {
  {
    auto store = open();
    store->upsert_item(item("i1", "mail", "m1", 1, "first"));
    Digest d;
    d.period_start = 0;
    d.period_end = 10;
    d.body = "digest";
    store->add_digest(d);
  }
  {
    auto store = open();
    EXPECT_EQ(store->list_items().at(0).subject, "first");
    EXPECT_EQ(store->list_digests().at(0).body, "digest");
  }
  {
    RawDb raw(path);
    std::string blob = raw.column("SELECT subject FROM items").at(0);
    // XOR with 0x04 flips one bit, so the byte is certain to change while the length stays the
    // same.
    blob[blob.size() / 2] = static_cast<char>(blob[blob.size() / 2] ^ 0x04);
    sqlite3_stmt* s = nullptr;
    // No WHERE clause is needed, as the table holds a single item.
    sqlite3_prepare_v2(raw.db, "UPDATE items SET subject = ?", -1, &s, nullptr);
    sqlite3_bind_blob(s, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }
  auto store = open();
  // The listing leaves the row out and counts it; the one item read alone fails.
  std::int64_t unreadable = 0;
  EXPECT_TRUE(store->list_items({}, &unreadable).empty());
  EXPECT_EQ(unreadable, 1);
  // The id comes from the starts, which still list the row although its subject no longer
  // decrypts.
  const std::string id = store->list_item_starts().at(0).item_id;
  EXPECT_THROW(store->get_item(id), StoreDecryptError);
  EXPECT_EQ(store->list_digests().at(0).body, "digest");  // other tables still read
}

TEST_F(StoreTest, MigrationsFromOlderVersionsAndAnInterruptedUpgrade) {
  fs::create_directories(path.parent_path());
  {
    RawDb raw(path);
    // Stops at version 3, leaving steps 4 and 5 for the Store to run when it opens.
    ASSERT_EQ(apply_migrations(raw.db, 3), 3);
    // A table in the way makes step 5 fail after step 4 was recorded.
    exec_sql(raw.db, "CREATE TABLE session_speakers (x INTEGER)");
  }
  EXPECT_THROW(open(), StoreError);
  {
    RawDb raw(path);
    // Each step records its version as it completes, so the failure in step 5 does not undo step 4
    // or its voice_profiles table.
    EXPECT_EQ(raw.version(), 4);
    EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE name='voice_profiles'").size(), 1u);
    exec_sql(raw.db, "DROP TABLE session_speakers");
  }
  // With the obstacle gone, opening resumes at step 5. Writing speakers shows that the table now
  // has the store's own columns.
  open()->set_session_speakers("s", {{"Speaker 1", {1.0}}});
  RawDb raw(path);
  EXPECT_EQ(raw.version(), LATEST_VERSION);

  // A database from a later version is used as it is.
  TempDir other;
  fs::path later = other / "store.db";
  {
    RawDb r(later);
    exec_sql(r.db, "PRAGMA user_version = 6");
  }
  // Opening must neither lower the version nor add tables, so the file still has version 6 and no
  // tables afterwards.
  Store s(later, cipher_with(key));
  RawDb r(later);
  EXPECT_EQ(r.version(), 6);
  EXPECT_TRUE(r.column("SELECT name FROM sqlite_master WHERE type='table'").empty());
}

TEST_F(StoreTest, UpgradeFromVersionZeroKeepsNothingButAddsAll) {
  fs::create_directories(path.parent_path());
  {
    RawDb raw(path);
    EXPECT_EQ(raw.version(), 0);
  }
  // The returned Store is destroyed at once; opening alone has to bring the file up to the latest
  // version.
  open();
  RawDb raw(path);
  EXPECT_EQ(raw.version(), LATEST_VERSION);
  // Opening again runs no step: the schema text is unchanged.
  auto schema = raw.column("SELECT sql FROM sqlite_master ORDER BY name");
  open();
  EXPECT_EQ(raw.column("SELECT sql FROM sqlite_master ORDER BY name"), schema);
}

}  // namespace
}  // namespace brelvo
