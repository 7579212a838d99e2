/*
 * Checks WinSystemProxy against a scripted system instead of the real WinINet and RAS. Each test
 * fills a ScriptedSystem with answers, builds the proxy from its calls(), and then compares the
 * results with what the script recorded. Answers are used up in call order, so the order of calls
 * within a test matters. The tests cover the fallback for rejected flags, the rule that a last
 * error of 0 counts as done, text conversion and release, the option lists written, and the sizing
 * of the phone-book buffer.
 */
#include "platform/win/system_proxy_win.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <raserror.h>

namespace tavrix::platform::win {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A scripted stand-in for WinINet and RAS.
struct ScriptedSystem {
  // query_per_connection: one (succeeds, last error) per call, in order; texts handed out when
  // a call succeeds.
  std::vector<std::pair<bool, DWORD>> query_answers;
  DWORD flags_value = 0;
  std::vector<std::wstring> texts = {L"", L"", L""};  // server, bypass, autoconfig; empty: null
  // Grows by one with each query, so its size is also the number of queries made.
  std::vector<DWORD> queried_first_option;
  std::vector<DWORD> query_sizes;
  int freed = 0;

  struct SetCall {
    DWORD option;
    DWORD length;
    bool has_buffer;
    std::vector<std::pair<DWORD, std::wstring>> options;  // text options as text, flags as number text
    bool lan;
    std::wstring connection;
  };
  std::vector<SetCall> sets;
  std::vector<std::pair<bool, DWORD>> set_answers;  // per call; missing: success

  // enum_entries: answer of the size query and of the listing.
  DWORD size_answer = 0;
  // The byte count reported by the size query; it decides how many entries the code under test
  // prepares.
  DWORD size_bytes = 0;
  DWORD list_answer = 0;
  // Reported as it stands, independent of names, so a test can claim more entries than were
  // written.
  DWORD list_count = 0;
  std::vector<std::wstring> names;  // written into the buffer, cut at 257 characters, no NUL if so long
  std::vector<DWORD> enum_bytes_passed;
  int enum_calls = 0;

  // The last error of the most recent scripted WinINet call; a successful call overwrites it too.
  DWORD last = 0;

  // The callables capture this, so the script must stay in place and outlive the proxy. The tests
  // declare it before the proxy, which is therefore destroyed first.
  WinInetCalls calls() {
    WinInetCalls c;
    c.query_per_connection = [this](INTERNET_PER_CONN_OPTION_LISTW* list, DWORD* size) -> BOOL {
      queried_first_option.push_back(list->pOptions[0].dwOption);
      query_sizes.push_back(*size);
      // The size on 64-bit Windows: 4 bytes for dwSize, 4 of padding, 8 for the connection
      // pointer, 4 and 4 for the two counts, and 8 for the options pointer, 32 in all.
      EXPECT_EQ(list->dwSize, 32u);
      EXPECT_EQ(list->dwOptionCount, 4u);
      EXPECT_EQ(list->pOptions[1].dwOption, static_cast<DWORD>(INTERNET_PER_CONN_PROXY_SERVER));
      EXPECT_EQ(list->pOptions[2].dwOption, static_cast<DWORD>(INTERNET_PER_CONN_PROXY_BYPASS));
      EXPECT_EQ(list->pOptions[3].dwOption, static_cast<DWORD>(INTERNET_PER_CONN_AUTOCONFIG_URL));
      // The current call was recorded above, so its index is the size less one. Calls beyond the
      // script succeed with last error 0.
      const std::size_t i = queried_first_option.size() - 1;
      const auto answer = i < query_answers.size() ? query_answers[i] : std::pair<bool, DWORD>{true, 0};
      last = answer.second;
      if (!answer.first) return FALSE;
      list->pOptions[0].Value.dwValue = flags_value;
      // Slot 0 holds the flags, so text k goes to slot k + 1. Every successful query allocates new
      // texts, which the reader must release.
      for (int k = 0; k < 3; ++k) list->pOptions[k + 1].Value.pszValue = alloc(texts[static_cast<std::size_t>(k)]);
      return TRUE;
    };
    c.set_option = [this](DWORD option, void* buffer, DWORD length) -> BOOL {
      SetCall call{option, length, buffer != nullptr, {}, true, {}};
      if (option == INTERNET_OPTION_PER_CONNECTION_OPTION) {
        auto* list = static_cast<INTERNET_PER_CONN_OPTION_LISTW*>(buffer);
        EXPECT_EQ(list->dwSize, 32u);
        call.lan = list->pszConnection == nullptr;
        // Connection and option texts are copied, because the caller's buffers are only sure to
        // exist during the call.
        if (!call.lan) call.connection = list->pszConnection;
        for (DWORD k = 0; k < list->dwOptionCount; ++k) {
          const auto& o = list->pOptions[k];
          // The union is read by option kind: a number for the flags, otherwise a text pointer,
          // which must not be null here.
          call.options.emplace_back(o.dwOption, o.dwOption == INTERNET_PER_CONN_FLAGS
                                                    ? std::to_wstring(o.Value.dwValue)
                                                    : std::wstring(o.Value.pszValue));
        }
      }
      // Taken before the push, so the first call uses answer 0.
      const std::size_t i = sets.size();
      sets.push_back(std::move(call));
      const auto answer = i < set_answers.size() ? set_answers[i] : std::pair<bool, DWORD>{true, 0};
      last = answer.second;
      return answer.first ? TRUE : FALSE;
    };
    c.enum_entries = [this](RASENTRYNAMEW* entries, DWORD* bytes, DWORD* count) -> DWORD {
      ++enum_calls;
      enum_bytes_passed.push_back(*bytes);
      // The first call is always treated as the size query and leaves count alone; later calls are
      // the listing.
      if (enum_calls == 1) {
        *bytes = size_bytes;
        return size_answer;
      }
      if (list_answer != 0) return list_answer;
      // Writing stops at the room the caller passed, even when names holds more.
      const std::size_t room = *bytes / sizeof(RASENTRYNAMEW);
      for (std::size_t k = 0; k < names.size() && k < room; ++k) {
        // Checks that each entry used was given its dwSize before the listing.
        EXPECT_EQ(entries[k].dwSize, sizeof(RASENTRYNAMEW));
        // No NUL is written. A short name ends at the zeros the caller put in the buffer, while
        // one of 257 characters or more fills the array and has no end mark.
        const std::size_t n = std::min<std::size_t>(names[k].size(), RAS_MaxEntryName + 1);
        std::memcpy(entries[k].szEntryName, names[k].data(), n * sizeof(wchar_t));
      }
      *count = list_count;
      return 0;
    };
    c.last_error = [this] { return last; };
    c.free_text = [this](void* p) {
      ++freed;
      GlobalFree(p);
    };
    return c;
  }

  static LPWSTR alloc(const std::wstring& text) {
    if (text.empty()) return nullptr;
    // GMEM_FIXED makes the returned handle usable directly as a pointer, and free_text can pass
    // that same pointer to GlobalFree.
    auto* p = static_cast<LPWSTR>(GlobalAlloc(GMEM_FIXED, (text.size() + 1) * sizeof(wchar_t)));
    std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return p;
  }
};

// The first query is rejected with a nonzero error, so a second one must follow with the plain
// flags. The flags read back are 1 | 2 = 3, and three releases show that the unused configuration
// script text is freed too.
TEST(WinSystemProxyRead, RejectedUiFlagsFallBackToPlainFlags) {
  ScriptedSystem sys;
  sys.query_answers = {{false, ERROR_INVALID_PARAMETER}, {true, 0}};
  sys.flags_value = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
  sys.texts = {L"http=p:1;https=p:2", L"localhost;<local>", L"http://pac/"};
  WinSystemProxy proxy(sys.calls());
  auto got = proxy.read_lan_settings();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_THAT(sys.queried_first_option,
              ElementsAre(static_cast<DWORD>(INTERNET_PER_CONN_FLAGS_UI), static_cast<DWORD>(INTERNET_PER_CONN_FLAGS)));
  EXPECT_THAT(sys.query_sizes, ElementsAre(32u, 32u));
  EXPECT_EQ(got->flags, 3u);
  EXPECT_EQ(got->proxy_server, "http=p:1;https=p:2");
  EXPECT_EQ(got->bypass_list, "localhost;<local>");
  EXPECT_EQ(sys.freed, 3);
}

// A nonzero first error leads to the second query, while a first error of 0 ends the read after
// one. When both fail, the message carries the second error, 12002, and not the first.
TEST(WinSystemProxyRead, FailureAndLastErrorRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, DWORD>> answers;
    bool ok;
    std::size_t queries;
  };
  const Case cases[] = {
      {"both rejected", {{false, ERROR_INVALID_PARAMETER}, {false, ERROR_INTERNET_TIMEOUT}}, false, 2},
      {"failure without last error counts as done", {{false, 0}}, true, 1},
      {"fallback failure without last error counts as done", {{false, 87}, {false, 0}}, true, 2},
  };
  for (const auto& c : cases) {
    ScriptedSystem sys;
    sys.query_answers = c.answers;
    WinSystemProxy proxy(sys.calls());
    auto got = proxy.read_lan_settings();
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    EXPECT_EQ(sys.queried_first_option.size(), c.queries) << c.name;
    if (!c.ok) {
      EXPECT_THAT(got.error(), StartsWith("system call failed: ")) << c.name;
      EXPECT_THAT(got.error(), HasSubstr("(os error 12002)")) << c.name;
    }
  }
}

TEST(WinSystemProxyRead, TextThatIsNotUtf16GivesTheEmptyText) {
  ScriptedSystem sys;
  // A high surrogate followed by "x" is not a valid pair, so the whole server text is lost,
  // including its readable part. The bypass text converts independently.
  sys.texts = {std::wstring(1, wchar_t(0xD800)) + L"x:1", L"\u4ee3\u7406", L""};
  WinSystemProxy proxy(sys.calls());
  auto got = proxy.read_lan_settings();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->proxy_server, "");
  EXPECT_EQ(got->bypass_list, "代理");
  EXPECT_EQ(sys.freed, 2);  // null texts are not released
}

// Enabling sends flags, server and bypass in that order for the LAN. Disabling sends the flags
// alone, since absent texts get no slot. The two notifications carry neither buffer nor length.
TEST(WinSystemProxyWrite, OptionListsForEnableAndDisable) {
  ScriptedSystem sys;
  WinSystemProxy proxy(sys.calls());
  ASSERT_TRUE(proxy.write_connection_options(std::nullopt, {3, "127.0.0.1:6789", "localhost"}).ok());
  ASSERT_TRUE(proxy.write_connection_options(std::string("Office VPN"), {1, std::nullopt, std::nullopt}).ok());
  ASSERT_TRUE(proxy.announce_settings_changed().ok());
  ASSERT_TRUE(proxy.refresh().ok());
  ASSERT_EQ(sys.sets.size(), 4u);

  const auto& enable = sys.sets[0];
  EXPECT_EQ(enable.option, static_cast<DWORD>(INTERNET_OPTION_PER_CONNECTION_OPTION));
  EXPECT_EQ(enable.length, 32u);
  EXPECT_TRUE(enable.lan);
  EXPECT_THAT(enable.options, ElementsAre(std::pair<DWORD, std::wstring>(INTERNET_PER_CONN_FLAGS, L"3"),
                                          std::pair<DWORD, std::wstring>(INTERNET_PER_CONN_PROXY_SERVER, L"127.0.0.1:6789"),
                                          std::pair<DWORD, std::wstring>(INTERNET_PER_CONN_PROXY_BYPASS, L"localhost")));
  const auto& disable = sys.sets[1];
  EXPECT_FALSE(disable.lan);
  EXPECT_EQ(disable.connection, L"Office VPN");
  EXPECT_THAT(disable.options, ElementsAre(std::pair<DWORD, std::wstring>(INTERNET_PER_CONN_FLAGS, L"1")));

  EXPECT_EQ(sys.sets[2].option, static_cast<DWORD>(INTERNET_OPTION_PROXY_SETTINGS_CHANGED));
  EXPECT_EQ(sys.sets[3].option, static_cast<DWORD>(INTERNET_OPTION_REFRESH));
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_FALSE(sys.sets[i].has_buffer);
    EXPECT_EQ(sys.sets[i].length, 0u);
  }
}

TEST(WinSystemProxyWrite, FailureCarriesTheErrorUnlessLastErrorIsZero) {
  ScriptedSystem sys;
  // Consumed in call order: refresh gets 12018, the announcement fails with last error 0 and so
  // passes, and the write gets 5.
  sys.set_answers = {{false, ERROR_INTERNET_INCORRECT_HANDLE_TYPE}, {false, 0}, {false, 5}};
  WinSystemProxy proxy(sys.calls());
  auto refresh = proxy.refresh();
  ASSERT_FALSE(refresh.ok());
  EXPECT_THAT(refresh.error(), StartsWith("system call failed: "));
  EXPECT_THAT(refresh.error(), HasSubstr("(os error 12018)"));
  EXPECT_TRUE(proxy.announce_settings_changed().ok());
  auto write = proxy.write_connection_options(std::nullopt, {1, std::nullopt, std::nullopt});
  ASSERT_FALSE(write.ok());
  EXPECT_THAT(write.error(), HasSubstr("(os error 5)"));
}

TEST(WinSystemProxyPhoneBook, Listing) {
  // Longer than the 257 characters szEntryName can hold, so the copy is cut and left without a
  // NUL.
  const std::wstring long_name(300, L'n');
  struct Case {
    const char* name;
    DWORD size_answer;
    DWORD size_bytes;
    DWORD list_answer;
    DWORD list_count;
    std::vector<std::wstring> names;
    bool ok;
    std::vector<std::string> expected;
    int enum_calls;
  };
  const DWORD one = sizeof(RASENTRYNAMEW);
  // Layout behind the number: 4 for dwSize, 514 for 257 name characters, 2 of padding, 4 for the
  // flags, 522 for 261 path characters and 2 of padding make 1048.
  ASSERT_EQ(one, 1048u);
  // The last column tells whether a listing followed the size query. A size of one - 1 still leads
  // to the second call, with 1047 / 1048 = 0 entries prepared. A reported count of 5 against room
  // for 2 yields two names.
  const std::vector<Case> cases = {
      {"no entries", 0, 0, 0, 0, {}, true, {}, 1},
      {"phone book not available", ERROR_CANNOT_OPEN_PHONEBOOK, 0, 0, 0, {}, true, {}, 1},
      {"entries (RAS code)", ERROR_BUFFER_TOO_SMALL, 2 * one, 0, 2, {L"Office VPN", L"\u62e8\u53f7"}, true,
       {"Office VPN", "拨号"}, 2},
      {"entries (generic code)", ERROR_INSUFFICIENT_BUFFER, one, 0, 1, {L"A"}, true, {"A"}, 2},
      {"listing fails", ERROR_BUFFER_TOO_SMALL, one, 632, 0, {}, false, {}, 2},
      {"more reported than prepared", ERROR_BUFFER_TOO_SMALL, 2 * one, 0, 5, {L"A", L"B"}, true, {"A", "B"}, 2},
      {"name without NUL", ERROR_BUFFER_TOO_SMALL, one, 0, 1, {long_name}, true, {std::string(257, 'n')}, 2},
      {"empty name", ERROR_BUFFER_TOO_SMALL, one, 0, 1, {L""}, true, {""}, 2},
      {"byte count under one entry", ERROR_BUFFER_TOO_SMALL, one - 1, 0, 0, {}, true, {}, 2},
  };
  for (const auto& c : cases) {
    ScriptedSystem sys;
    sys.size_answer = c.size_answer;
    sys.size_bytes = c.size_bytes;
    sys.list_answer = c.list_answer;
    sys.list_count = c.list_count;
    sys.names = c.names;
    WinSystemProxy proxy(sys.calls());
    auto got = proxy.dial_up_entries();
    // Stops the test on a mismatch, so that neither the value nor the error is read from a result
    // that lacks it.
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, c.expected) << c.name;
    } else {
      EXPECT_EQ(got.error(), "RasEnumEntriesW failed with code: 632") << c.name;
    }
    EXPECT_EQ(sys.enum_calls, c.enum_calls) << c.name;
    // The size query must start from 0 bytes, as it passes no buffer.
    EXPECT_EQ(sys.enum_bytes_passed.front(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace tavrix::platform::win
