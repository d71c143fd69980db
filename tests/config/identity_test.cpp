// The customer token helpers, the atomic writer, and the identity file: its
// exact format and how a missing or broken file is replaced.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "config/files.hpp"
#include "config/identity.hpp"
#include "config/token.hpp"
#include "support/child.hpp"
#include "temp_dir.hpp"

namespace config = nebu::config;
using config::Identity;
using nebu::testing::read_file;
using nebu::testing::TempDir;
using nebu::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Used with regex_match, which must cover the whole string, so this means exactly 32 digits with
// nothing before or after.
const std::regex kHexToken("[0-9a-f]{32}");
// The fraction is absent or has exactly 3, 6 or 9 digits, and the offset is written as +00:00, not
// as Z.
const std::regex kCreatedUtc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// ---- token ------------------------------------------------------------------

TEST(Token, ValidityRule) {
  // These are 64 characters, well inside the length limits, so this case can fail only over a
  // character that is wrongly refused.
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  struct Case {
    const char* what;
    std::string token;
    bool valid;
  };
  // Lengths from 16 to 128 are valid, tested on both sides of each limit. The other refused tokens
  // have an allowed length, so the character alone decides. The NUL case passes its length of 17
  // because a plain literal would end after 8 characters and be refused for being short.
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"15 characters", std::string(15, 'a'), false},
      {"16 characters", std::string(16, 'a'), true},
      {"128 characters", std::string(128, 'Z'), true},
      {"129 characters", std::string(129, 'Z'), false},
      {"every allowed character", letters, true},
      {"leading blank", " " + std::string(16, 'a'), false},
      {"trailing line break", std::string(16, 'a') + "\n", false},
      {"a dot", "abcdefgh.ijklmnop", false},
      {"a non-ASCII letter", "abcdefgh\xC3\xA9ijklmnop", false},
      {"a NUL byte", std::string("abcdefgh\0ijklmnop", 17), false},
      {"a plus", "abcdefgh+ijklmnop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(config::is_valid_token(c.token), c.valid);
  }
}

// The set drops repeats, so 64 entries after 64 rounds mean that no token came twice.
TEST(Token, GeneratedTokensAreValidLowercaseHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto t = config::generate_token();
    EXPECT_TRUE(std::regex_match(t, kHexToken)) << t;
    EXPECT_TRUE(config::is_valid_token(t));
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Each byte gives two digits and keeps its leading zero: 0x0f becomes 0f, not f. No bytes give an
// empty string.
TEST(Token, HexLowerHighHalfFirst) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xf0, 0xff};
  EXPECT_EQ(config::hex_lower(bytes), "000fa5f0ff");
  EXPECT_EQ(config::hex_lower({}), "");
}

TEST(Token, MaskCountsCharactersNotBytes) {
  struct Case {
    const char* what;
    std::string token;
    std::string masked;
  };
  // Up to 8 characters the mask is a fixed row of eight asterisks, even for an empty token, so it
  // does not tell the length. From 9 on, the first four and last four stay around an ellipsis, and
  // abcdefghi loses only its e. Some literals are split in two because a letter such as f or c
  // right after a hex escape would be read as part of it.
  const std::vector<Case> cases = {
      {"empty", "", "********"},
      {"8 characters", "abcdefgh", "********"},
      {"9 characters", "abcdefghi", "abcd\xE2\x80\xA6" "fghi"},
      {"32 characters", "0123456789abcdef0123456789abcdef", "0123\xE2\x80\xA6" "cdef"},
      // 8 two-byte characters are 16 bytes but still only 8 characters.
      {"8 multi-byte characters", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "********"},
      {"9 characters, cut at character boundaries",
       "\xC3\xA4\xC3\xB6\xC3\xBC\xE2\x82\xAC" "x" "\xF0\x9F\x98\x80\xC3\xA9\xC3\xA8\xC3\xAA",
       "\xC3\xA4\xC3\xB6\xC3\xBC\xE2\x82\xAC\xE2\x80\xA6\xF0\x9F\x98\x80\xC3\xA9\xC3\xA8\xC3\xAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(config::mask_token(c.token), c.masked);
  }
}

// ---- write_atomic -----------------------------------------------------------

TEST(WriteAtomic, CreatesMissingFoldersAndReplacesTheTarget) {
  TempDir dir;
  const auto target = dir / "a" / "b" / "config.json";
  // write_atomic returns an error code that converts to false on success, so ASSERT_FALSE here
  // means that the write worked.
  ASSERT_FALSE(config::write_atomic(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  // The explicit length of 7 keeps the NUL byte inside the string. The content must be written by
  // its size and not up to the first NUL.
  ASSERT_FALSE(config::write_atomic(target, std::string("sec\0ond", 7)));
  EXPECT_EQ(read_file(target), std::string("sec\0ond", 7));
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "config.tmp"));
#ifndef _WIN32
  // The file holds the customer token: nobody but its owner may read it.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(WriteAtomic, TemporarySiblingReplacesTheExtension) {
  EXPECT_EQ(config::temporary_path("/x/config.json"), fs::path("/x/config.tmp"));
  EXPECT_EQ(config::temporary_path("/x/noext"), fs::path("/x/noext.tmp"));
  EXPECT_EQ(config::temporary_path("/x/a.b.c"), fs::path("/x/a.b.tmp"));
}

TEST(WriteAtomic, ReturnsTheFirstErrorAndLeavesTheTargetAlone) {
  TempDir dir;
  // A file where the parent folder should be: nothing can be written.
  write_file(dir / "blocker", "x");
  EXPECT_TRUE(config::write_atomic(dir / "blocker" / "config.json", "data"));
  EXPECT_EQ(read_file(dir / "blocker"), "x");

  // A folder in the target's place: the rename fails, the temporary stays.
  fs::create_directories(dir / "config.json");
  // The new content is complete in the temporary file before the rename is tried, which is why
  // config.tmp holds all of it although the call fails.
  EXPECT_TRUE(config::write_atomic(dir / "config.json", "data"));
  EXPECT_TRUE(fs::is_directory(dir / "config.json"));
  EXPECT_EQ(read_file(dir / "config.tmp"), "data");
}

// Two programs writing one file at once (a doctor run beside a normal start)
// share its temporary sibling: each must still replace the target with its
// own complete content, and a reader must never see anything else.
TEST(WriteAtomic, TwoWritingProcessesNeverLeaveATornFile) {
  TempDir dir;
  const auto target = dir / "config.json";
  // The two contents differ in letter and in length, so any mixture shows: 30000 b followed by
  // 10000 leftover a would equal neither of them.
  const std::string contents[2] = {std::string(40000, 'a'), std::string(30000, 'b')};
  // The target exists before the writers start, so a reader that finds no file at any moment has
  // seen a fault and not the time before the first write.
  ASSERT_FALSE(config::write_atomic(target, contents[0]));

  constexpr int kWrites = 150;
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    // The child reports only through its exit code, 0 when all 150 of its writes succeeded. A
    // failed write does not stop the loop, so the other process keeps its competitor to the end.
    writers[w] = nebu::testing::start_child([&, w] {
      int failed = 0;
      for (int i = 0; i < kWrites; ++i) failed += config::write_atomic(target, contents[w]) ? 1 : 0;
      return failed == 0 ? 0 : 1;
    });
    ASSERT_GT(writers[w], 0);
  }

  int reads = 0;
  int bad_reads = 0;
  auto running = [&] {
    int alive = 0;
    for (pid_t p : writers) alive += nebu::testing::child_running(p);
    return alive > 0;
  };
  while (running()) {
    const auto text = config::read_text_file(target);
    ++reads;
    // A read that fails counts as bad just like wrong content, since the target must be present
    // and whole at every moment.
    if (!text || (text.value() != contents[0] && text.value() != contents[1])) ++bad_reads;
  }
  EXPECT_EQ(nebu::testing::wait_child(writers[0]), 0) << "a write of the first program failed";
  EXPECT_EQ(nebu::testing::wait_child(writers[1]), 0) << "a write of the second program failed";
  EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads";
  // Which process renames last is up to the scheduler, so either content is right here, but it
  // must be complete.
  const auto last = read_file(target);
  EXPECT_TRUE(last == contents[0] || last == contents[1]);
}

// A write that stops part-way (the disk is full) leaves the old content.
TEST(WriteAtomic, AWriteThatFailsPartWayLeavesTheOldContent) {
  TempDir dir;
  const auto target = dir / "config.json";
  ASSERT_FALSE(config::write_atomic(target, "old content"));
  // The size limit applies to a whole process, so it is set in a child and ends with it; the later
  // write in this test needs it gone. Exit code 2 means the limit could not be set, 1 that the
  // write succeeded or failed with another error, and 0 that 10000 bytes ran into the limit of
  // 4096 as intended.
  const int code = nebu::testing::run_in_child([&] {
    if (!nebu::testing::limit_file_size(4096)) return 2;
    const auto ec = config::write_atomic(target, std::string(10000, 'n'));
    return ec == std::errc::file_too_large ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << "the write did not fail with EFBIG";
  EXPECT_EQ(read_file(target), "old content");

  // The next write, with room again, goes through over the stale temporary.
  ASSERT_FALSE(config::write_atomic(target, "new"));
  EXPECT_EQ(read_file(target), "new");
}

// ---- created_utc ------------------------------------------------------------

TEST(CreatedUtc, Rfc3339WithTheFewestExactFractionDigits) {
  using namespace std::chrono;
  // The last second of a leap day: one second too many would change every field from the seconds
  // up to the month.
  const sys_time<nanoseconds> base = sys_days{2024y / February / 29} + 23h + 59min + 59s;
  struct Case {
    sys_time<nanoseconds> time;
    std::string text;
  };
  // The fraction grows in groups of three digits, to the shortest one that loses nothing. 100 ms
  // is written .100 and not .1, and 123456700 ns needs all nine digits because its 700 ns do not
  // fit into microseconds.
  const std::vector<Case> cases = {
      {sys_time<nanoseconds>{}, "1970-01-01T00:00:00+00:00"},
      {base, "2024-02-29T23:59:59+00:00"},
      {base + 100ms, "2024-02-29T23:59:59.100+00:00"},
      {base + 123ms, "2024-02-29T23:59:59.123+00:00"},
      {base + 1us, "2024-02-29T23:59:59.000001+00:00"},
      {base + 123456us, "2024-02-29T23:59:59.123456+00:00"},
      {base + 1ns, "2024-02-29T23:59:59.000000001+00:00"},
      {base + 123456700ns, "2024-02-29T23:59:59.123456700+00:00"},
      {sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms, "1969-12-31T23:59:59.500+00:00"},
      {sys_days{2001y / January / 2} + 3h + 4min + 5s, "2001-01-02T03:04:05+00:00"},
  };
  // The 1969 case lies half a second before the epoch. Its seconds must be rounded down and not
  // towards zero: -0.5 s is second -1 plus 500 ms, while cutting off the fraction would land in
  // 1970.
  for (const auto& c : cases) EXPECT_EQ(config::rfc3339_utc(c.time), c.text);
  EXPECT_TRUE(std::regex_match(config::now_rfc3339_utc(), kCreatedUtc));
}

// ---- the identity file --------------------------------------------------------

TEST(IdentityFile, ExactFormatWithEscapesAndUnescapedUtf8) {
  TempDir dir;
  const Identity id{"abcdefghijklmnop", "2024-01-02T03:04:05+00:00", "wss://h\xC3\xA9.example/\"a\\b\"\n\x01"};
  ASSERT_FALSE(Identity::save(id, dir / "config.json"));
  EXPECT_EQ(read_file(dir / "config.json"),
            "{\n"
            "  \"token\": \"abcdefghijklmnop\",\n"
            "  \"created_utc\": \"2024-01-02T03:04:05+00:00\",\n"
            "  \"last_relay_url\": \"wss://h\xC3\xA9.example/\\\"a\\\\b\\\"\\n\\u0001\"\n"
            "}");
  // What is written reads back unchanged.
  auto back = Identity::parse(read_file(dir / "config.json"));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back.value(), id);
}

TEST(IdentityFile, FirstStartCreatesTheFolderAndANewIdentity) {
  TempDir dir;
  const auto path = dir / "NebuBridge" / "config.json";
  const Identity id = Identity::load_or_create(path);
  EXPECT_TRUE(std::regex_match(id.token, kHexToken)) << id.token;
  EXPECT_TRUE(std::regex_match(id.created_utc, kCreatedUtc)) << id.created_utc;
  EXPECT_EQ(id.last_relay_url, "");
  // The identity returned and the one on disk must be the same, or the next start would come up
  // with another token.
  EXPECT_EQ(read_file(path), config::identity_file_text(id));
  // A missing file is not a broken one, so there is nothing to move aside.
  EXPECT_FALSE(fs::exists(dir / "NebuBridge" / "config.json.bad"));
}

TEST(IdentityFile, ValidFilesAreUsedAsReadAndLeftUntouched) {
  struct Case {
    const char* what;
    std::string text;
    Identity expected;
  };
  const std::string t16(16, 'a');
  const std::string t128(128, 'b');
  // Only the token is checked: "x" passes as a creation time. Keys that are absent become empty
  // strings, unknown keys are ignored, and an array is accepted as well, with the token as its
  // first element.
  const std::vector<Case> cases = {
      {"16-character token", R"({"token":")" + t16 + R"("})", {t16, "", ""}},
      {"128-character token", R"({"token":")" + t128 + R"(","created_utc":"x","last_relay_url":"y"})",
       {t128, "x", "y"}},
      {"array of one token", R"([")" + t16 + R"("])", {t16, "", ""}},
      {"unknown keys and odd spacing", "{ \"token\" :\"" + t16 + "\" ,\"extra\":[1,2]}\n", {t16, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "config.json";
    write_file(path, c.text);
    EXPECT_EQ(Identity::load_or_create(path), c.expected);
    EXPECT_EQ(read_file(path), c.text);  // not rewritten
    EXPECT_FALSE(fs::exists(dir / "config.json.bad"));
  }
}

TEST(IdentityFile, BrokenFilesAreMovedAsideAndReplaced) {
  // Each text has one flaw that must be enough by itself. The byte-order mark stands before an
  // otherwise valid object, the duplicate key repeats the same value, and the tokens of 15 and 129
  // characters are one step outside the limits.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "hello"},
      {"empty file", ""},
      {"byte-order mark", "\xEF\xBB\xBF{\"token\":\"" + std::string(16, 'a') + "\"}"},
      {"wrong type", R"({"token":5})"},
      {"no token", R"({"created_utc":"2024-01-01T00:00:00+00:00"})"},
      {"duplicate key", R"({"token":"aaaaaaaaaaaaaaaa","token":"aaaaaaaaaaaaaaaa"})"},
      {"empty array", "[]"},
      {"extra elements", R"(["aaaaaaaaaaaaaaaa","","",""])"},
      {"token of 15 characters", R"({"token":"aaaaaaaaaaaaaaa"})"},
      {"token of 129 characters", R"({"token":")" + std::string(129, 'a') + R"("})"},
      {"token with a leading blank", R"({"token":" aaaaaaaaaaaaaaaa"})"},
      {"token with a dot", R"({"token":"aaaaaaaa.aaaaaaaa"})"},
      {"token with a non-ASCII letter", "{\"token\":\"aaaaaaaa\xC3\xA9" "aaaaaaaa\"}"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    TempDir dir;
    const auto path = dir / "config.json";
    write_file(path, text);
    const Identity id = Identity::load_or_create(path);
    EXPECT_TRUE(std::regex_match(id.token, kHexToken));
    // The copy must match the broken file byte for byte, so that its content can still be
    // recovered by hand.
    EXPECT_EQ(read_file(dir / "config.json.bad"), text);
    EXPECT_EQ(read_file(path), config::identity_file_text(id));
  }
}

TEST(IdentityFile, UnreadableFilesAreReplacedWithoutACopy) {
  TempDir dir;
  const auto path = dir / "config.json";
  // Content that is not UTF-8 counts as unreadable and not as broken, so it is overwritten and no
  // .bad copy is kept. The literal is split because the a after \xFF would be read as another hex
  // digit.
  write_file(path, "{\"token\":\"aaaaaaaa\xFF" "aaaaaaaa\"}");  // not UTF-8
  const Identity id = Identity::load_or_create(path);
  EXPECT_EQ(read_file(path), config::identity_file_text(id));
  EXPECT_FALSE(fs::exists(dir / "config.json.bad"));

  // A folder in the file's place cannot be read nor replaced: the new
  // identity serves this run only.
  TempDir other;
  fs::create_directories(other / "config.json");
  const Identity once = Identity::load_or_create(other / "config.json");
  EXPECT_TRUE(config::is_valid_token(once.token));
  EXPECT_TRUE(fs::is_directory(other / "config.json"));
  EXPECT_FALSE(fs::exists(other / "config.json.bad"));
}

TEST(IdentityFile, ASecondBrokenFileReplacesTheEarlierCopy) {
  TempDir dir;
  const auto path = dir / "config.json";
  write_file(path, "first broken");
  (void)Identity::load_or_create(path);
  write_file(path, "second broken");
  (void)Identity::load_or_create(path);
  EXPECT_EQ(read_file(dir / "config.json.bad"), "second broken");
}

TEST(IdentityFile, AFailedSaveStillGivesAUsableIdentity) {
  TempDir dir;
  write_file(dir / "not-a-folder", "x");
  // The parent is a plain file, so neither the folder nor the file can be created and both calls
  // below fail to save.
  const auto path = dir / "not-a-folder" / "config.json";
  const Identity a = Identity::load_or_create(path);
  const Identity b = Identity::load_or_create(path);
  EXPECT_TRUE(config::is_valid_token(a.token));
  EXPECT_TRUE(config::is_valid_token(b.token));
  EXPECT_NE(a.token, b.token);  // nothing was kept between the two starts
  // Saving directly does return the error, which load_or_create does not pass on to its caller.
  EXPECT_TRUE(Identity::save(a, path));
}

}  // namespace
