/*
 * Runs the profile store on real files in a throwaway APPDATA folder and checks the bytes, names,
 * inodes and links it leaves behind. A test usually puts something in the file's place, makes a
 * ProfileStore, which loads, mends and if needed writes the document, and then compares the file
 * with exact text or with the store's own document. APPDATA is the state they share: the fixture
 * sets up a folder for each test, and several table tests make one more per case, which must exist
 * before that case's store is made. Tests about permissions hand their outcome back as text,
 * because their body may run in a forked child whose failed expectations would not reach the
 * test's result.
 */
#include "storage/profile_store.hpp"
#include "storage/settings_json.hpp"
#include "storage_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <tuple>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using morvane::testing::differs_from_document;
using morvane::testing::kFreshInstall;
using morvane::testing::read_bytes;
using morvane::testing::TempAppData;

// The settings document as the store last wrote it.
ordered_json on_disk(const fs::path& file) { return read_settings_text(read_bytes(file)); }

// Gives the names in the order the document holds them, which is the file's order because
// ordered_json keeps insertion order. The order tests compare this list as a sequence, so it must
// not be sorted.
std::vector<std::string> member_names(const ordered_json& obj) {
    std::vector<std::string> out;
    for (const auto& [k, v] : obj.items()) out.push_back(k);
    return out;
}

// Matches the prefix at position 0 only, so a name that merely contains it further on does not
// count. The folder must exist, or the iterator throws.
std::vector<fs::path> files_starting(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    }
    // A directory iterator gives entries in no fixed order; sorting makes copies[0] and copies[1]
    // mean the same files on every run.
    std::sort(out.begin(), out.end());
    return out;
}

// With the default interval and the one key "e", the record is written just like the Default
// profile of a fresh install, apart from its name. LaterMembersRoundTripThroughTheFile relies on
// that, so a change to these values breaks its text comparison.
Profile named(const std::string& name, std::int64_t fixed = 13) {
    Profile p;
    p.name = name;
    p.keys = {"e"};
    p.interval_fixed = fixed;
    return p;
}

// Lines 4 to 20 of the fresh-install file: the Default profile member.
std::string default_block() {
    // The four leading spaces pick the member itself: "Default" also appears as the value of
    // "active" and of "name", but there it follows a colon and one space.
    const auto begin = kFreshInstall.find("    \"Default\"");
    // Stops before the line end that precedes the two closing braces, so the block has neither a
    // trailing comma nor a trailing newline. Callers add what their text needs around it.
    const auto end = kFreshInstall.rfind("\n  }\n}");
    return kFreshInstall.substr(begin, end - begin);
}

// Runs `body` as an ordinary user, since root writes every file whatever its
// mode: in a child running as "nobody" (owning everything under `root`) when
// the tests run as root, in this process otherwise. Gives back what `body`
// returns: empty when all went as expected, else what went wrong.
std::string as_ordinary_user(const fs::path& root, const std::function<std::string()>& body) {
    // Here `body` shares memory with the test, while in the forked child its changes to captured
    // variables are lost. A body must therefore work in both settings: report by its return value
    // and leave its other effects on disk.
    if (::geteuid() != 0) return body();
    const uid_t nobody = 65534;
    // Ownership moves but the mode bits set by the test stay, so the owner bits now bind the
    // child. lchown changes a link itself and not what it leads to, which also works for a link
    // that leads nowhere.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (::lchown(entry.path().c_str(), nobody, nobody) != 0) return "cannot chown " + entry.path().string();
    }
    // The recursive iterator does not visit its own starting folder, so `root` is handed over
    // separately; otherwise the child could not make new entries directly in it.
    if (::chown(root.c_str(), nobody, nobody) != 0) return "cannot chown " + root.string();
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    // From here two processes run the same test. The child reports through the pipe alone and
    // leaves by _exit, so it never returns into the test framework and does not run the program's
    // exit handlers a second time.
    const pid_t pid = ::fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string out;
        // The group must change first: once setuid has given up root, the process may no longer
        // change its group. If either call fails the body is not run, since as root it would pass
        // permission checks that it is meant to meet.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
            out = "cannot become nobody";
        } else {
            // An exception that left this function would unwind into the test framework inside the
            // child, which would then carry on with the test run beside its parent. As text it
            // becomes an ordinary failure of the calling test.
            try {
                out = body();
            } catch (const std::exception& e) {
                out = std::string("uncaught: ") + e.what();
            }
        }
        // write may take fewer bytes than offered, so the loop goes on from where it stopped. An
        // empty result writes nothing, and the parent then sees the end of the pipe at once.
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(pipe_fds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buf[4096];
    // Reads to the end of the pipe before waiting for the child: a message larger than the pipe
    // holds would otherwise block the child in write while the parent blocks in waitpid. The end
    // is only seen because the parent closed its own writing end first.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that dies before it writes anything leaves an empty string, which would look like
    // success. Adding the status makes the result non-empty and the test fail.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (child status " + std::to_string(status) + ")";
    return out;
}

// The message of the StorageError that `op` raises, or a note that none came.
std::string storage_error_of(const std::function<void()>& op) {
    // Catches StorageError and nothing else: an exception of another type goes on to the caller,
    // so a wrong error type fails the test and is not mistaken for the expected message.
    try {
        op();
    } catch (const StorageError& e) {
        return e.what();
    }
    // Differs from the messages the tests expect, so an operation that wrongly succeeds fails the
    // comparison and says why.
    return "<no error>";
}

// GoogleTest makes a new fixture object for each test, so `env` gives each one its own folder and
// no file carries over to the next.
class StoreTest : public ::testing::Test {
protected:
    // A test may make a further TempAppData, and stores made during its life use that folder.
    // Tests that come back to `env` after such a scope rely on APPDATA leading to this one again.
    TempAppData env;
};

TEST_F(StoreTest, FirstStartCreatesFolderWithParentsAndTheFreshFile) {
    // None of a, b and c exists yet, so the start has to make the whole chain of folders and not
    // just the last one.
    const fs::path deep = env.root() / "a" / "b" / "c";
    ::setenv("APPDATA", deep.c_str(), 1);
    ProfileStore store;
    EXPECT_EQ(get_config_path(), (deep / "Morvane" / "profiles.json").string());
    EXPECT_EQ(read_bytes(deep / "Morvane" / "profiles.json"), kFreshInstall);
    EXPECT_EQ(store.get_active_name(), "Default");
    EXPECT_EQ(store.list_profiles(), std::vector<std::string>{"Default"});
    // Compares the full listing, so a temporary file or a copy left beside the new file fails the
    // test too.
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(deep / "Morvane")) files.push_back(e.path());
    EXPECT_EQ(files, std::vector<fs::path>{deep / "Morvane" / "profiles.json"});
}

TEST_F(StoreTest, BaseFolderIsAppDataOrThePlatformHomeFolder) {
    ::setenv("APPDATA", (env.appdata().string() + "/").c_str(), 1);
    EXPECT_EQ(get_app_dir(), env.appdata().string() + "/Morvane") << "no doubled separator";

    // Without APPDATA the home folder comes from the user database, not $HOME.
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    // Copied at once, because getpwuid hands back static storage that a later lookup, such as one
    // inside get_base_dir, may overwrite.
    const std::string home = pw->pw_dir;
    // Points HOME somewhere other than the user database does, so an answer taken from the
    // variable would show. It is a scoped object and has to live until the last check.
    const testing::ScopedEnv not_home("HOME", (env.root() / "not-home").native());
    ::setenv("APPDATA", "", 1);
    // An empty APPDATA must count as an unset one. Taken literally it would give an empty base
    // folder, and the settings would land relative to the root or the working directory.
    EXPECT_EQ(get_base_dir(), home);
    ::unsetenv("APPDATA");
    EXPECT_EQ(get_base_dir(), home);
}

TEST_F(StoreTest, FolderThatCannotBeMadeFailsNamingIt) {
    fs::create_directories(env.appdata());
    // A plain file takes the name of the settings folder, so the folder cannot be made whatever
    // the permissions are; this works for root as well.
    testing::write_bytes(env.folder(), "a file in the way");
    try {
        ProfileStore store;
        FAIL() << "no error";
    } catch (const StorageError& e) {
        // Looks for the path alone and leaves the rest of the wording open, since the part that
        // matters to the user is which folder failed.
        EXPECT_NE(std::string(e.what()).find(env.folder().string()), std::string::npos) << e.what();
    }
}

// A file whose member "deep" holds arrays `levels` deep, so that the file
// nests one level more; and that file as the store writes it back.
std::string nested_member(int levels) {
    // Two levels give {"deep": [[]], ...}. The enclosing object adds one level, so
    // nested_member(kMaxSettingsNesting) lies exactly one past the limit, the nearest case that
    // must be refused.
    return "{\"deep\": " + std::string(levels, '[') + std::string(levels, ']') +
           R"(, "active": "Default", "profiles": {"Default": {}}})";
}
// Builds the layout by hand, so the expected text does not come from the writer under test.
std::string nested_member_written(int levels) {
    std::string out = "{\n  \"deep\": ";
    // For 3 levels this opens two arrays, each followed by a line indented 4 and then 6 spaces.
    // The innermost array is empty and is written as [] on that last line.
    for (int depth = 1; depth < levels; ++depth) out += "[\n" + std::string(2 * (depth + 1), ' ');
    out += "[]";
    // Closes in reverse: for 3 levels, brackets at 4 and then 2 spaces. With one level neither
    // loop runs and the member is just [].
    for (int depth = levels - 1; depth >= 1; --depth) out += "\n" + std::string(2 * depth, ' ') + "]";
    return out + ",\n  \"active\": \"Default\",\n  \"profiles\": {\n    \"Default\": {}\n  }\n}";
}

// One row of the table of starts. `damaged` decides which check runs: a single copy that equals
// `content` byte for byte, or no copy at all.
struct FileCase {
    const char* label;
    std::string content;   // what the file holds at start
    std::string expected;  // what it holds afterwards (LF line ends)
    bool damaged;          // replaced, so a copy must be kept
};

TEST_F(StoreTest, DamagedAndOddFilesTable) {
    const std::string fresh_with_bom = "\xEF\xBB\xBF" + kFreshInstall;
    // FF FE is the little-endian UTF-16 mark; the loop below follows each byte with a zero byte,
    // which is the right encoding for ASCII text.
    std::string utf16("\xFF\xFE", 2);
    for (char c : kFreshInstall) {
        utf16 += c;
        utf16 += '\0';
    }
    // The outcome for a file with one profile and no active name: Work stays first with its
    // members untouched, even the string form of "keys", Default is added after it, and "active"
    // goes last because the file had none to change in place.
    const std::string only_other = R"({
  "profiles": {
    "Work": {
      "name": "Work",
      "keys": "ab"
    },
)" + default_block() + R"(
  },
  "active": "Default"
})";
    // The flag follows one rule. Text that cannot be read, or that has no "profiles" object, is
    // replaced by the fresh install and a copy is kept, and extra members such as "keep" go with
    // it. A readable document with a bad or absent "active", or without Default, is mended within
    // the document: its other members stay in their order and no copy is made.
    const FileCase cases[] = {
        {"BOM", fresh_with_bom, kFreshInstall, true},
        {"UTF-16", utf16, kFreshInstall, true},
        {"Latin-1", "{\"active\": \"Caf\xE9\", \"profiles\": {}}", kFreshInstall, true},
        {"cut off", kFreshInstall.substr(0, 200), kFreshInstall, true},
        {"stray comma", R"({"active": "Default", "profiles": {},})", kFreshInstall, true},
        {"lone surrogate naming no profile", R"({"active": "\ud83c", "profiles": {}})", kFreshInstall, false},
        {"lone surrogates and integers beyond 64 bits are kept",
         R"({"note": "\ud800 \uDFFF", "n": [123456789012345678901234567890, -99999999999999999999],)"
         R"( "active": "Default", "profiles": {"Default": {}}})",
         R"({
  "note": "\ud800 \udfff",
  "n": [
    123456789012345678901234567890,
    -99999999999999999999
  ],
  "active": "Default",
  "profiles": {
    "Default": {}
  }
})",
         false},
        {"an extra member nested 600 deep", nested_member(600), nested_member_written(600), false},
        {"nested deeper than the limit", nested_member(kMaxSettingsNesting), kFreshInstall, true},
        {"array", "[]", kFreshInstall, true},
        {"string", "\"profiles\"", kFreshInstall, true},
        {"number", "42", kFreshInstall, true},
        {"true", "true", kFreshInstall, true},
        {"null", "null", kFreshInstall, true},
        {"profiles array", R"({"active": "Default", "profiles": [], "keep": 1})", kFreshInstall,
         true},
        {"profiles string", R"({"profiles": "Default"})", kFreshInstall, true},
        {"no profiles", R"({"active": "Work", "Work": {}})", kFreshInstall, true},
        {"no active", R"({"profiles": {"Work": {"name": "Work", "keys": "ab"}}})", only_other,
         false},
        {"active names nothing", R"({"x": 1, "active": "Nope", "profiles": {}, "y": 2})",
         "{\n  \"x\": 1,\n  \"active\": \"Default\",\n  \"profiles\": {\n" + default_block() +
             "\n  },\n  \"y\": 2\n}",
         false},
        {"active is a number", R"({"active": 5, "profiles": {"Default": {}}})",
         "{\n  \"active\": \"Default\",\n  \"profiles\": {\n    \"Default\": {}\n  }\n}", false},
        {"extras survive in their order",
         "{\"zzz\": [1, 2.5, null], \"active\": \"Default\",\r\n\t\"profiles\": {\"Default\": "
         "{\"custom\": {\"a\": true}, \"name\": \"Default\", \"keys\": \"q\"}}, \"aaa\": \"\"}",
         R"({
  "zzz": [
    1,
    2.5,
    null
  ],
  "active": "Default",
  "profiles": {
    "Default": {
      "custom": {
        "a": true
      },
      "name": "Default",
      "keys": "q"
    }
  },
  "aaa": ""
})",
         false},
        {"raw non-ASCII",
         "{\"active\": \"Caf\xC3\xA9 \xF0\x9F\x8E\xAE\", \"profiles\": {\"Default\": {}, "
         "\"Caf\xC3\xA9 \xF0\x9F\x8E\xAE\": {\"name\": \"Caf\xC3\xA9 \xF0\x9F\x8E\xAE\"}}}",
         R"({
  "active": "Caf\u00e9 \ud83c\udfae",
  "profiles": {
    "Default": {},
    "Caf\u00e9 \ud83c\udfae": {
      "name": "Caf\u00e9 \ud83c\udfae"
    }
  }
})",
         false},
        {"escaped non-ASCII, upper-case hex",
         R"({"active": "Caf\u00E9 \uD83C\uDFAE", "profiles": {"Default": {},)"
         R"( "Caf\u00e9 \ud83c\udfae": {"name": "Caf\u00E9 \uD83C\uDFAE"}}})",
         R"({
  "active": "Caf\u00e9 \ud83c\udfae",
  "profiles": {
    "Default": {},
    "Caf\u00e9 \ud83c\udfae": {
      "name": "Caf\u00e9 \ud83c\udfae"
    }
  }
})",
         false},
        {"duplicate profiles member, last wins",
         R"({"active": "B", "profiles": {"A": {}}, "profiles": {"B": {}, "Default": {}}})",
         "{\n  \"active\": \"B\",\n  \"profiles\": {\n    \"B\": {},\n    \"Default\": {}\n  }\n}",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A folder of its own for each row, made before the store, so copies kept for an earlier
        // row cannot be counted here.
        TempAppData local;
        local.put_file(c.content);
        ProfileStore store;
        EXPECT_EQ(read_bytes(local.file()), c.expected);
        // The file having the right text is not enough: the store must also hold that same
        // document in memory, or its next save would undo the mending.
        EXPECT_EQ(differs_from_document(store, local.file()), "");
        const auto copies = files_starting(local.folder(), "profiles.json.damaged-");
        if (c.damaged) {
            // An assertion and not an expectation, because the next lines index into the list.
            ASSERT_EQ(copies.size(), 1u);
            // The copy must hold the original bytes, including marks, zero bytes and invalid
            // UTF-8, so that the user can still recover something from it.
            EXPECT_EQ(read_bytes(copies[0]), c.content);
            // regex_match has to cover the whole name, so an added suffix would fail here. That is
            // right for a lone copy, whose plain name cannot be taken yet.
            EXPECT_TRUE(std::regex_match(copies[0].filename().string(),
                                         std::regex(R"(profiles\.json\.damaged-\d{8}-\d{6})")))
                << copies[0];
        } else {
            EXPECT_TRUE(copies.empty());
        }
    }
}

TEST_F(StoreTest, EmptyFileIsReplacedWithNothingToKeep) {
    // Zero bytes are not valid JSON either, but a copy of them would hold nothing, so this
    // replacement is an exception to the rule that a copy is kept.
    env.put_file("");
    ProfileStore store;
    EXPECT_EQ(read_bytes(env.file()), kFreshInstall);
    EXPECT_TRUE(files_starting(env.folder(), "profiles.json.damaged-").empty());
}

TEST_F(StoreTest, DamagedTwiceInOneSecondKeepsBothCopies) {
    const std::string first = "{\"profiles\": ";
    // Valid JSON but not an object, so it counts as damaged just like the cut-off text before it.
    const std::string second = "[1, 2, 3]";
    env.put_file(first);
    { ProfileStore store; }
    testing::write_bytes(env.file(), second);
    { ProfileStore store; }
    const auto copies = files_starting(env.folder(), "profiles.json.damaged-");
    ASSERT_EQ(copies.size(), 2u);
    // Compares the contents as a set: which name holds which text is left open, and what matters
    // is that the second copy did not overwrite the first.
    const std::set<std::string> contents{read_bytes(copies[0]), read_bytes(copies[1])};
    EXPECT_EQ(contents, (std::set<std::string>{first, second}));
}

TEST_F(StoreTest, UnreadableFileIsMovedAsideWhole) {
    env.put_file("{\"secret\": 1}");
    // With no permissions at all the content cannot be read, so it cannot be copied either;
    // renaming needs rights on the folder alone and keeps the bytes whole.
    fs::permissions(env.file(), fs::perms::none);
    ASSERT_EQ(as_ordinary_user(env.root(), [] {
                  ProfileStore store;
                  return std::string();
              }),
              "");
    EXPECT_EQ(read_bytes(env.file()), kFreshInstall);
    const auto copies = files_starting(env.folder(), "profiles.json.damaged-");
    ASSERT_EQ(copies.size(), 1u);
    // The moved file may still have the mode that denied reading, so the test's own user is given
    // read permission before it looks inside.
    fs::permissions(copies[0], fs::perms::owner_read);
    EXPECT_EQ(read_bytes(copies[0]), "{\"secret\": 1}");
}

// A settings file the user made read-only is never replaced, neither at start
// nor by a later save, whether it holds good profiles or damaged text; and no
// copy of a damaged one is kept, since it stays as it is.
TEST_F(StoreTest, ReadOnlyFileIsNotReplaced) {
    // A start cannot leave either of these texts as it is: this one has no Default profile and is
    // laid out by hand, the next one is cut off. Both would be rewritten if the file allowed it.
    const std::string good = R"({"active": "Mine", "profiles": {"Mine": {"name": "Mine"}}})";
    const std::string damaged = R"({"active": "Mine", "profiles": {)";
    // Also one that holds the bytes a rewrite would write.
    for (const std::string& content : {good, damaged, kFreshInstall}) {
        SCOPED_TRACE(content);
        TempAppData local;
        local.put_file(content);
        fs::permissions(local.file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        // The mode would not stop root, so the start runs as an ordinary user. Capturing by
        // reference is fine, because the body has finished when the call returns.
        const std::string seen = as_ordinary_user(local.root(), [&] {
            const std::string e = storage_error_of([] { ProfileStore store; });
            const std::string want = "Cannot write the settings file '" + local.file().string() + "': ";
            // Compares the fixed beginning only; what follows the colon is the reason and may
            // vary.
            if (e.rfind(want, 0) != 0) return "start: " + e;
            return std::string();
        });
        EXPECT_EQ(seen, "");
        EXPECT_EQ(read_bytes(local.file()), content);
        // The store must not get round the protection by changing the mode, so the permission bits
        // are compared as well as the bytes.
        EXPECT_EQ(fs::status(local.file()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        EXPECT_TRUE(files_starting(local.folder(), "profiles.json.tmp-").empty());
        EXPECT_TRUE(files_starting(local.folder(), "profiles.json.damaged-").empty());
    }

    // Made read-only while the program runs: the save fails to its caller,
    // and the change reaches the file once the file may be written again.
    const std::string seen = as_ordinary_user(env.root(), [&] {
        ProfileStore store;
        const std::string before = read_bytes(env.file());
        fs::permissions(env.file(), fs::perms::owner_read);
        // The failing save still leaves "Later" in the store's memory, which the steps below
        // depend on.
        const std::string e = storage_error_of([&] { store.upsert_profile(named("Later")); });
        if (e.find("Cannot write the settings file '" + env.file().string() + "'") != 0) return "upsert: " + e;
        if (read_bytes(env.file()) != before) return std::string("the read-only file changed");
        // Permission is given back before the next write. Setting the active profile active
        // changes nothing in the document but still writes it, so finding "Later" in the file
        // proves that the change had been kept.
        fs::permissions(env.file(), fs::perms::owner_read | fs::perms::owner_write);
        store.set_active(store.get_active_name());  // the next write
        if (!read_settings_text(read_bytes(env.file()))["profiles"].contains("Later"))
            return std::string("the change was lost");
        return std::string();
    });
    EXPECT_EQ(seen, "");
    EXPECT_TRUE(files_starting(env.folder(), "profiles.json.tmp-").empty());
}

// Every write makes a new file and puts it in the old one's place: a reader
// that has the old file open (here a second link to it) keeps the old
// bytes whole, and the name leads to a file of its own.
TEST_F(StoreTest, EveryWriteReplacesTheFile) {
    // Gives 0 when the path cannot be looked up, which the test rules out for the old file before
    // it compares. stat follows links, so for a linked path this would be the target's number.
    const auto inode = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    // The operation gets the optional and not a store, so that making the store can itself be the
    // write under test.
    struct Case {
        const char* label;
        std::function<void(std::optional<ProfileStore>&)> write;
    };
    const Case cases[] = {
        {"start", [](std::optional<ProfileStore>& s) { s.emplace(); }},
        {"set_active", [](std::optional<ProfileStore>& s) { s->set_active("A"); }},
        {"set_active the active one", [](std::optional<ProfileStore>& s) { s->set_active(s->get_active_name()); }},
        {"upsert", [](std::optional<ProfileStore>& s) { s->upsert_profile(named("New")); }},
        {"delete", [](std::optional<ProfileStore>& s) { s->delete_profile("A"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempAppData local;
        // Written on one line, so the start has something to change; a file already in the store's
        // layout would be left alone and the "start" case would fail.
        local.put_file(R"({"active": "Default", "profiles": {"Default": {}, "A": {}}})");
        std::optional<ProfileStore> store;
        // For the other cases the start has to come before the inode and bytes are taken, or its
        // own rewrite would be credited to the operation.
        if (std::string(c.label) != "start") store.emplace();
        const std::string old_bytes = read_bytes(local.file());
        const fs::path old_link = local.root() / "old-link";
        // Besides standing in for a reader, the link keeps the old inode in use. Without it the
        // number could be freed and given to the new file, and the comparison below could not tell
        // the two apart.
        fs::create_hard_link(local.file(), old_link);
        const ino_t old_inode = inode(local.file());
        ASSERT_NE(old_inode, ino_t(0));

        c.write(store);
        EXPECT_NE(inode(local.file()), old_inode) << "the file was written in place";
        EXPECT_EQ(read_bytes(old_link), old_bytes);
        EXPECT_EQ(differs_from_document(*store, local.file()), "");
        EXPECT_TRUE(files_starting(local.folder(), "profiles.json.tmp-").empty());
    }
}

// A start rewrites the file only when that changes its bytes: a file that
// holds exactly what the rewrite would write is left as it is (the same
// file, its time untouched); any other is replaced by the rewrite.
TEST_F(StoreTest, StartRewritesOnlyAFileThatWouldChange) {
    const auto inode = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    std::string with_mine = kFreshInstall;
    // Inserted right after the Default member's closing brace, in the writer's own layout, so a
    // start has nothing to change. The "no active member" case is cut from this text: it keeps the
    // first two characters and goes on from "profiles", which drops the "active" line.
    with_mine.insert(with_mine.rfind("\n  }\n}"), ",\n    \"Mine\": {\n      \"name\": \"Mine\"\n    }");
    // What the file holds, and whether the start rewrites it.
    const std::tuple<const char*, std::string, bool> cases[] = {
        {"the fresh-install file", kFreshInstall, false},
        {"a profile with some members", with_mine, false},
        {"a line end after the last brace", kFreshInstall + "\n", true},
        {"laid out by hand", R"({"active": "Default", "profiles": {"Default": {"name": "Default", "keys": ["e"]}}})", true},
        {"a raw non-ASCII name", "{\"active\": \"Caf\xC3\xA9\", \"profiles\": {\"Default\": {}, \"Caf\xC3\xA9\": {}}}", true},
        {"no active member", with_mine.substr(0, 2) + with_mine.substr(with_mine.find("\"profiles\"")), true},
        {"damaged", kFreshInstall.substr(0, kFreshInstall.size() - 3), true},
    };
    for (const auto& [label, content, rewritten] : cases) {
        SCOPED_TRACE(label);
        TempAppData local;
        local.put_file(content);
        // A time a year back makes any write visible in the file's time, however soon after the
        // setup it happens and however coarse the clock is.
        const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
        fs::last_write_time(local.file(), long_ago);
        const ino_t before = inode(local.file());

        ProfileStore store;
        // Checks both directions: a file that would change must get a new inode and a new time,
        // and one that would not must keep both.
        EXPECT_EQ(inode(local.file()) != before, rewritten);
        EXPECT_EQ(fs::last_write_time(local.file()) != long_ago, rewritten);
        if (!rewritten) {
            EXPECT_EQ(read_bytes(local.file()), content);
        }
        EXPECT_EQ(differs_from_document(store, local.file()), "");
    }
}

// A long-used file of 10,000 profiles: every one is there, in order, with its
// own values, and the active one is the file's.
TEST_F(StoreTest, TenThousandProfilesLoadWhole) {
    ordered_json doc = ordered_json::object();
    doc["active"] = "Profile 7777";
    // Appends straight to the underlying list of members. Inserting by name searches the existing
    // members each time, which adds up over 10,000 profiles. Nothing checks for duplicates here,
    // so the loop must produce distinct names, as it does.
    auto& profiles = *(doc["profiles"] = ordered_json::object()).get_ptr<ordered_json::object_t*>();
    for (int i = 0; i < 10000; ++i) {
        // Values follow from the index, so a mixed-up profile shows: number 7777 gets the interval
        // 10 + 7777 = 7787 and, as 7777 % 12 is 1, the key f2.
        Profile p = named(i == 0 ? "Default" : "Profile " + std::to_string(i), 10 + i);
        p.keys = {"space", "f" + std::to_string(1 + i % 12)};
        profiles.emplace_back(p.name, p.to_dict());
    }
    const std::string text = write_settings_text(doc);
    // The first text is already what the store writes and is left alone; the second has an extra
    // line end and is rewritten. Both paths must end with the same file and the same profiles.
    for (const std::string& content : {text, text + "\n"}) {
        TempAppData local;
        local.put_file(content);
        ProfileStore store;
        EXPECT_EQ(read_bytes(local.file()), text);
        EXPECT_EQ(store.get_active_name(), "Profile 7777");
        const std::vector<std::string> names = store.list_profiles();
        ASSERT_EQ(names.size(), 10000u);
        // The list is sorted by code point, and "Profile 9999" sorts after all the other names, so
        // front and back are known without sorting here.
        EXPECT_EQ(names.front(), "Default");
        EXPECT_EQ(names.back(), "Profile 9999");
        const Profile active = store.get_profile("Profile 7777");
        EXPECT_EQ(active.interval_fixed, 7787);
        EXPECT_EQ(active.keys, (std::vector<std::string>{"space", "f2"}));
        EXPECT_EQ(store.get_profile("Profile 9999").interval_fixed, 10009);
    }
}

// In a folder that lets no new file be made, a writable settings file is
// written in place: starts and saves work, also when the file shrinks. A
// missing file cannot be made there, which fails to the caller.
TEST_F(StoreTest, ReadOnlyFolderWritesTheFileInPlace) {
    const std::string by_hand = R"({"active": "Default", "profiles": {"Default": {}, "Hand": {"name": "Hand"}}})";
    env.put_file(by_hand);
    const auto inode = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const ino_t before = inode(env.file());
    // Reading and entering the folder stay allowed while making, renaming and removing entries do
    // not. The file keeps its own write permission, which leaves writing in place as the one way
    // to save.
    fs::permissions(env.folder(), fs::perms::owner_read | fs::perms::owner_exec);
    const std::string seen = as_ordinary_user(env.root(), [&]() -> std::string {
        ProfileStore store;
        // Both Default and a valid active name are there, so the start changes the layout and
        // nothing else; the expected text is the same document written out again.
        if (read_bytes(env.file()) != write_settings_text(read_settings_text(by_hand), "\n"))
            return "start: not rewritten";
        // 200 keys make the file much longer, so that the deletion below leaves old bytes past the
        // new end unless the file is shortened.
        Profile big = named("Big");
        big.keys.assign(200, "space");
        store.upsert_profile(big);
        if (const std::string d = differs_from_document(store, env.file()); !d.empty()) return "upsert: " + d;
        store.delete_profile("Big");  // much shorter now: the rest is cut off
        if (const std::string d = differs_from_document(store, env.file()); !d.empty()) return "delete: " + d;
        if (!on_disk(env.file())["profiles"].contains("Hand")) return "profile lost";
        return std::string();
    });
    EXPECT_EQ(seen, "");
    // The opposite of EveryWriteReplacesTheFile: the same inode shows that the fallback was taken
    // and the folder's mode was not changed to allow a replacement.
    EXPECT_EQ(inode(env.file()), before) << "the file was replaced, not written in place";
    EXPECT_TRUE(files_starting(env.folder(), "profiles.json.tmp-").empty());

    TempAppData local;
    fs::create_directories(local.folder());
    // The folder is made first and closed afterwards, so the file is absent and there is nothing
    // to write in place.
    fs::permissions(local.folder(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(as_ordinary_user(local.root(), [&]() -> std::string {
                  const std::string e = storage_error_of([] { ProfileStore store; });
                  if (e.find("Cannot write the settings file '" + local.file().string() + "'") != 0) return e;
                  return std::string();
              }),
              "");
    EXPECT_FALSE(fs::exists(local.file()));
}

TEST_F(StoreTest, FolderInPlaceOfTheFileFailsAndIsLeftAlone) {
    // The folder has something in it, so the check at the end shows that its content survived as
    // well as its name.
    fs::create_directories(env.file() / "inner");
    try {
        ProfileStore store;
        FAIL() << "no error";
    } catch (const StorageError& e) {
        EXPECT_NE(std::string(e.what()).find(env.file().string()), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_directory(env.file() / "inner"));
    EXPECT_TRUE(files_starting(env.folder(), "profiles.json.tmp-").empty());
    EXPECT_TRUE(files_starting(env.folder(), "profiles.json.damaged-").empty());
}

// A FIFO where the file should be is neither read (that would block) nor
// replaced by a file, at start or at a save, and nothing is left beside it.
TEST_F(StoreTest, FifoInPlaceOfTheFileIsRefusedAndLeftAlone) {
    // Compared as a whole, so the wording is part of the contract: it names the file, says what
    // stands there and tells the user what to do.
    const std::string refusal = "Cannot use the settings file '" + env.file().string() +
                                "': it is a FIFO (named pipe), not a file, and is left alone. Move it away to start "
                                "with a fresh file.";
    const fs::path fifo_elsewhere = env.root() / "pipe";
    ASSERT_EQ(::mkfifo(fifo_elsewhere.c_str(), 0600), 0);
    // `fifo` is where the pipe itself lives. It differs from the settings path in the link case,
    // where both the link and the pipe behind it have to survive.
    struct Case {
        const char* label;
        std::function<void()> place;  // what stands in the file's place
        fs::path fifo;                // the FIFO that must stay
        std::string error;
    };
    const Case cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(env.file().c_str(), 0600), 0); }, env.file(), refusal},
        {"link to a FIFO", [&] { fs::create_symlink(fifo_elsewhere, env.file()); }, fifo_elsewhere,
         "Cannot use the settings file '" + env.file().string() +
             "': it is a FIFO (named pipe), not a file, and is left alone. Move it away to start with a fresh "
             "file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::create_directories(env.folder());
        c.place();
        // An assertion inside `place` ends just that lambda and not the test, so a pipe that could
        // not be made shows up again here as a wrong error.
        EXPECT_EQ(storage_error_of([] { ProfileStore store; }), c.error);
        // status follows a link and symlink_status does not: the first shows that the settings
        // path still leads to a pipe, the second that the pipe is still one itself.
        EXPECT_TRUE(fs::is_fifo(fs::status(env.file())));
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(c.fifo)));
        EXPECT_TRUE(files_starting(env.folder(), "profiles.json.tmp-").empty());
        EXPECT_TRUE(files_starting(env.folder(), "profiles.json.damaged-").empty());
        // Removes the name alone, so in the link case the pipe elsewhere stays. The next case
        // needs the settings path free.
        fs::remove(env.file());
    }

    // Put in the file's place while the store runs: the save fails, the
    // FIFO stays.
    ProfileStore store;
    // This store started with a good file, so the check for a pipe has to happen again at each
    // save and not just once at the start.
    fs::remove(env.file());
    ASSERT_EQ(::mkfifo(env.file().c_str(), 0600), 0);
    EXPECT_EQ(storage_error_of([&] { store.upsert_profile(named("Later")); }), refusal);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(env.file())));
    EXPECT_TRUE(files_starting(env.folder(), "profiles.json.tmp-").empty());
}

// A link to a file that does not exist yet: the save makes that file and
// the link stays, also through a chain of links and a relative one.
TEST_F(StoreTest, DanglingLinkGetsItsTargetWritten) {
    const fs::path dotfiles = env.root() / "dotfiles";
    struct Case {
        const char* label;
        std::function<void()> place;
        fs::path target;
    };
    // A relative link counts from the folder that holds it, not from the working directory:
    // ../../dotfiles/b.json climbs from the settings folder to the test's root. In the chain,
    // c.json is likewise looked up in dotfiles, where the second link lies.
    const Case cases[] = {
        {"absolute", [&] { fs::create_symlink(dotfiles / "a.json", env.file()); }, dotfiles / "a.json"},
        {"relative", [&] { fs::create_symlink("../../dotfiles/b.json", env.file()); }, dotfiles / "b.json"},
        {"a chain",
         [&] {
             fs::create_symlink("c.json", dotfiles / "link.json");
             fs::create_symlink(dotfiles / "link.json", env.file());
         },
         dotfiles / "c.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The folder of the target exists but the target does not; both folders are set up again
        // for each case because the end of the loop clears them.
        fs::create_directories(dotfiles);
        fs::create_directories(env.folder());
        c.place();
        {
            // The first store makes the target at its start and writes it once more at the upsert,
            // so both an absent and an existing target are covered before the second start reads
            // it back.
            ProfileStore store;
            EXPECT_EQ(read_bytes(c.target), kFreshInstall);
            store.upsert_profile(named("Linked"));
        }
        // Replacing the link by a plain file would also make the settings load, but it would cut
        // the user's own file off from further saves.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(env.file())));
        ProfileStore again;
        EXPECT_EQ(again.list_profiles(), (std::vector<std::string>{"Default", "Linked"}));
        EXPECT_EQ(differs_from_document(again, c.target), "");
        EXPECT_TRUE(files_starting(env.folder(), "profiles.json.damaged-").empty());
        fs::remove(env.file());
        fs::remove_all(dotfiles);
    }
}

TEST_F(StoreTest, LoopOfLinksIsRefusedAndLeftAlone) {
    fs::create_directories(env.folder());
    fs::create_symlink("other.json", env.file());
    // The two names lead to each other, so following them never reaches a file. The system reports
    // an error for this, and the store must pass it on and not treat the name as free for a new
    // file.
    fs::create_symlink("profiles.json", env.folder() / "other.json");
    const std::string e = storage_error_of([] { ProfileStore store; });
    EXPECT_EQ(e.rfind("Cannot read the settings file '" + env.file().string() + "': ", 0), 0u) << e;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(env.file())));
    // Checks the link's own text, so a link that was removed and made again towards something else
    // would not pass.
    EXPECT_EQ(fs::read_symlink(env.file()), "other.json");
}

TEST_F(StoreTest, LeftoverTempFileOfAKilledSaveIsRemoved) {
    // The file is already what the store would write, so nothing is rewritten at this start; the
    // clean-up must happen all the same.
    env.put_file(kFreshInstall);
    testing::write_bytes(env.folder() / "profiles.json.tmp-0123456789abcdef", "{\"half");
    // A file that is not the store's own: the clean-up must go by the name of its temporary files
    // and leave the rest of the folder alone.
    testing::write_bytes(env.folder() / "notes.txt", "mine");
    ProfileStore store;
    EXPECT_TRUE(files_starting(env.folder(), "profiles.json.tmp-").empty());
    EXPECT_TRUE(fs::exists(env.folder() / "notes.txt"));
}

TEST_F(StoreTest, SaveWritesThroughALinkedFile) {
    const fs::path real = env.root() / "dotfiles" / "morvane.json";
    fs::create_directories(real.parent_path());
    // Unlike the dangling links above, the target already exists, so the save must replace the
    // file behind the link and keep the link itself.
    testing::write_bytes(real, kFreshInstall);
    fs::create_directories(env.folder());
    fs::create_symlink(real, env.file());
    ProfileStore store;
    store.upsert_profile(named("Linked"));
    EXPECT_TRUE(fs::is_symlink(env.file()));
    EXPECT_EQ(differs_from_document(store, real), "");
    EXPECT_TRUE(fs::is_symlink(env.file()));
}

TEST_F(StoreTest, WriteRulesTable) {
    // `writes` states whether the operation must write the file, even when the document stays the
    // same.
    struct OpCase {
        const char* label;
        std::function<void(ProfileStore&)> op;
        bool writes;
    };
    const OpCase cases[] = {
        {"list_profiles", [](ProfileStore& s) { (void)s.list_profiles(); }, false},
        {"get_active_name", [](ProfileStore& s) { (void)s.get_active_name(); }, false},
        {"get_profile", [](ProfileStore& s) { (void)s.get_profile("A"); }, false},
        {"get_profile unknown", [](ProfileStore& s) { (void)s.get_profile("zz"); }, false},
        {"set_active unknown", [](ProfileStore& s) { s.set_active("zz"); }, false},
        {"set_active other case", [](ProfileStore& s) { s.set_active("b"); }, false},
        {"set_active the active one", [](ProfileStore& s) { s.set_active("A"); }, true},
        {"set_active another", [](ProfileStore& s) { s.set_active("B"); }, true},
        {"upsert new", [](ProfileStore& s) { s.upsert_profile(named("C")); }, true},
        {"upsert same values", [](ProfileStore& s) { s.upsert_profile(named("A")); }, true},
        {"delete Default", [](ProfileStore& s) { s.delete_profile("Default"); }, false},
        {"delete unknown", [](ProfileStore& s) { s.delete_profile("zz"); }, false},
        {"delete other case", [](ProfileStore& s) { s.delete_profile("a"); }, false},
        {"delete padded name", [](ProfileStore& s) { s.delete_profile(" A"); }, false},
        {"delete", [](ProfileStore& s) { s.delete_profile("B"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempAppData local;
        ProfileStore store;
        // Gives the operations a known start: Default, A and B, with A active. Names are matched
        // exactly, so "b", "a" and " A" are unknown ones here.
        store.upsert_profile(named("A"));
        store.upsert_profile(named("B"));
        store.set_active("A");
        const ordered_json before = on_disk(local.file());
        // Overwrites the file behind the store's back. Any write then removes the marker, even one
        // of an unchanged document, which comparing two ordinary files would not reveal.
        testing::write_bytes(local.file(), "marker");
        c.op(store);
        if (c.writes) {
            EXPECT_NE(read_bytes(local.file()), "marker");
            EXPECT_EQ(differs_from_document(store, local.file()), "");
        } else {
            EXPECT_EQ(read_bytes(local.file()), "marker");
            // The marker shows that nothing was written, but the document in memory could still
            // have changed. This forces a write, and the result must equal the document from
            // before the operation.
            store.set_active(store.get_active_name());  // the document, unchanged
            EXPECT_EQ(on_disk(local.file()), before);
        }
    }
}

TEST_F(StoreTest, MemberOrderOfUpsertAndDelete) {
    ProfileStore store;
    store.upsert_profile(named("A", 1));
    store.upsert_profile(named("B", 2));
    store.upsert_profile(named("C", 3));
    store.upsert_profile(named("A", 4));        // replaced at its place
    store.upsert_profile(named("Default", 5));  // Default can be replaced too
    // Taken after five upserts: the second A replaced the first, so the value is 4 and the place
    // is still right after Default, while new names went to the end in the order they came.
    const ordered_json profiles = on_disk(env.file())["profiles"];
    EXPECT_EQ(member_names(profiles), (std::vector<std::string>{"Default", "A", "B", "C"}));
    EXPECT_EQ(profiles["A"]["interval_fixed"], 4);
    EXPECT_EQ(profiles["Default"]["interval_fixed"], 5);
    // Adding or replacing profiles must not make any of them active.
    EXPECT_EQ(store.get_active_name(), "Default");

    store.set_active("B");
    store.delete_profile("A");  // not the active one
    EXPECT_EQ(member_names(on_disk(env.file())["profiles"]), (std::vector<std::string>{"Default", "B", "C"}));
    EXPECT_EQ(store.get_active_name(), "B");
    store.delete_profile("B");  // the active one: Default takes over at its place
    // The fallback to Default changes the value of "active" within its member; removing and adding
    // it again would have put it after "profiles".
    EXPECT_EQ(member_names(on_disk(env.file())), (std::vector<std::string>{"active", "profiles"}));
    EXPECT_EQ(store.get_active_name(), "Default");
    EXPECT_EQ(member_names(on_disk(env.file())["profiles"]), (std::vector<std::string>{"Default", "C"}));
    EXPECT_EQ(differs_from_document(store, env.file()), "");
}

// The active name always names a profile once the store is made, so an
// upsert leaves it alone, at its place in the document.
TEST_F(StoreTest, UpsertLeavesAnActiveNameThatNamesAProfile) {
    // Puts "active" after "profiles", the reverse of a fresh install, so a save that wrote its
    // members in a fixed order would be noticed.
    env.put_file(R"({"profiles": {"Default": {}, "Old": {}}, "active": "Old"})");
    ProfileStore store;
    store.upsert_profile(named("New"));
    EXPECT_EQ(store.get_active_name(), "Old");
    // Replaces the very profile that is active, which must stay active under the same name.
    store.upsert_profile(named("Old", 7));
    EXPECT_EQ(store.get_active_name(), "Old");
    EXPECT_EQ(member_names(on_disk(env.file())), (std::vector<std::string>{"profiles", "active"}));
    EXPECT_EQ(on_disk(env.file())["active"], "Old");
}

TEST_F(StoreTest, ListIsSortedByCodePoint) {
    ProfileStore store;
    // Added in another order than expected below. Capitals come before small letters, so "Zeta"
    // precedes "alpha", and the accented name comes last because its first UTF-8 byte is 0xC3; a
    // sort by the rules of a language would differ.
    for (const char* name : {"beta", "\xC3\xA9t\xC3\xA9", "Zeta", "alpha", "default"}) {
        store.upsert_profile(named(name));
    }
    EXPECT_EQ(store.list_profiles(),
              (std::vector<std::string>{"Default", "Zeta", "alpha", "beta", "default",
                                        "\xC3\xA9t\xC3\xA9"}));
}

TEST_F(StoreTest, GetProfileFallsBackToDefaultAndHandsOutACopy) {
    ProfileStore store;
    // Three different values keep the sources apart: 42 can come only from the stored Default, 7
    // from the active profile, and 13 would be the helper's own default.
    store.upsert_profile(named("Default", 42));
    store.upsert_profile(named("Work", 7));
    store.set_active("Work");
    EXPECT_EQ(store.get_profile("nobody").interval_fixed, 42);
    EXPECT_EQ(store.get_profile("work").interval_fixed, 42) << "names are case-sensitive";
    EXPECT_EQ(store.get_active_name(), "Work");

    const ordered_json before = on_disk(env.file());
    Profile copy = store.get_profile("Work");
    EXPECT_EQ(copy.interval_fixed, 7);
    copy.interval_fixed = 99;
    // Changes the list as well as a plain number, so a record that shared its list with the store
    // would be caught.
    copy.keys.push_back("x");
    EXPECT_EQ(store.get_profile("Work").interval_fixed, 7);
    store.set_active(store.get_active_name());  // the document, unchanged
    EXPECT_EQ(on_disk(env.file()), before);
}

TEST_F(StoreTest, PartialAndOddProfileObjects) {
    env.put_file(R"({"active": "P", "profiles": {"P": {"keys": "ab", "stop_key": null},)"
                 R"( "N": null, "L": [1], "Default": 7}})");
    ProfileStore store;  // odd entries do not stop the start
    // The start writes odd entries back as they are: "keys" is still a string and "stop_key" still
    // null. Conversion happens when a profile is read, not in the document.
    EXPECT_EQ(on_disk(env.file())["profiles"]["P"], ordered_json::parse(R"({"keys": "ab", "stop_key": null})"));

    Profile p = store.get_profile("P");
    Profile expected;
    // The string "ab" is read as one key per character, and the null stop key as if it were
    // absent.
    expected.keys = {"a", "b"};
    EXPECT_EQ(p, expected);
    // Entries that are not objects, here null, an array and a number, read as a record with the
    // single key "e" and otherwise default values.
    Profile plain;
    plain.keys = {"e"};
    EXPECT_EQ(store.get_profile("N"), plain);
    EXPECT_EQ(store.get_profile("L"), plain);
    EXPECT_EQ(store.get_profile("Default"), plain);

    // Set so that the upsert goes to the member P, whatever name the record came with.
    p.name = "P";
    store.upsert_profile(p);
    // The entry had two members; the upsert replaces it by the full record, so the gaps are filled
    // in the file from now on, at the same place among the profiles.
    EXPECT_EQ(on_disk(env.file())["profiles"]["P"].size(), 13u);
    EXPECT_EQ(member_names(on_disk(env.file())["profiles"]),
              (std::vector<std::string>{"P", "N", "L", "Default"}));
}

// The run limits, the start key and the stop key let through reach the file
// after the older members and come back from it; a profile that sets none
// of them is written as the Default profile of a fresh install is.
TEST_F(StoreTest, LaterMembersRoundTripThroughTheFile) {
    Profile limited = named("Limited");
    limited.max_presses = 10;
    limited.max_runtime_seconds = 300;
    limited.start_key = "f11";
    limited.pass_stop_key = true;
    {
        ProfileStore store;
        store.upsert_profile(limited);
        store.upsert_profile(named("Plain"));
    }
    const std::string text = read_bytes(env.file());
    // Starts at "auto_start" to show that the later members follow the older ones, and ends with
    // the closing brace and comma to show that none comes after "pass_stop_key" and that another
    // profile follows.
    const std::string tail =
        "      \"auto_start\": false,\n"
        "      \"max_presses\": 10,\n"
        "      \"max_runtime_seconds\": 300,\n"
        "      \"start_key\": \"f11\",\n"
        "      \"pass_stop_key\": true\n"
        "    },\n";
    EXPECT_NE(text.find(tail), std::string::npos) << text;
    std::string plain_block = default_block();
    // 12 is the length of the text being replaced, quotes, colon and brace included; in the next
    // line it is 17. A changed search text needs its number changed too.
    plain_block.replace(plain_block.find("\"Default\": {"), 12, "\"Plain\": {");
    plain_block.replace(plain_block.find("\"name\": \"Default\""), 17, "\"name\": \"Plain\"");
    // The block reaches to the closing brace, so a later member written for a profile that does
    // not set it would break the match.
    EXPECT_NE(text.find(plain_block), std::string::npos) << text;

    ProfileStore again;
    EXPECT_EQ(again.get_profile("Limited"), limited);
    EXPECT_EQ(again.get_profile("Plain"), named("Plain"));
    // The second start must take the file as it is; a changed byte would mean that what a save
    // writes and what a start expects differ.
    EXPECT_EQ(read_bytes(env.file()), text);
}

TEST_F(StoreTest, FolderRemovedWhileRunningFailsTheNextWrite) {
    ProfileStore store;
    fs::remove_all(env.folder());
    try {
        store.upsert_profile(named("Lost"));
        FAIL() << "no error";
    } catch (const StorageError& e) {
        EXPECT_NE(std::string(e.what()).find(env.file().string()), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(env.folder())) << "the folder must not come back";
    // "Lost" is a known name because the failed upsert kept it in memory, so this call does try to
    // write. An unknown name would be ignored and raise nothing.
    EXPECT_THROW(store.set_active("Lost"), StorageError);

    // The change stayed in memory and reaches the file with the next good write.
    fs::create_directories(env.folder());
    store.set_active(store.get_active_name());
    EXPECT_TRUE(read_settings_text(read_bytes(env.file()))["profiles"].contains("Lost"));
    // The failed set_active took effect in memory as well, so "Lost" is now both stored and
    // active.
    EXPECT_EQ(store.get_active_name(), "Lost");
}

}  // namespace
}  // namespace morvane
