/*
 * Runs the registry code against the real Windows calls, with the two predefined root keys
 * redirected for this process. SetUp creates the scratch keys and the redirection before each
 * test, and TearDown undoes both. Store writes raw bytes past the code under test, while Value
 * reads through it, so the tests can also cover data that SetDefaultValue would not produce.
 */
#include <windows.h>

#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "platform/native_host_registry.h"
#include "platform/win32.h"

namespace brantel::platform {
namespace {

constexpr char kHostKey[] =
    "Software\\Google\\Chrome\\NativeMessagingHosts\\com.example.host";

// HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE of this process redirected to
// two fresh keys under the user's own key, removed again at the end: the
// tests never touch the machine's registrations.
class RegistryTest : public ::testing::Test {
 protected:
  // The scratch keys must be created while HKEY_CURRENT_USER still means the user's own key, so
  // the redirection comes last. The process id keeps test programs that run at the same time
  // apart.
  void SetUp() override {
    scratch_name_ =
        L"Software\\brantel-tests-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, scratch_name_.c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &scratch_, nullptr),
        ERROR_SUCCESS);
    for (HKEY* key : {&user_, &machine_}) {
      const wchar_t* name = key == &user_ ? L"user" : L"machine";
      ASSERT_EQ(RegCreateKeyExW(scratch_, name, 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, key, nullptr),
                ERROR_SUCCESS);
    }
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, user_), ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_),
              ERROR_SUCCESS);
  }

  // Lifts the redirection first, as RegDeleteTreeW has to find the scratch name under the user's
  // real key. This runs even when an ASSERT in SetUp failed, hence the null checks.
  void TearDown() override {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    for (HKEY key : {user_, machine_, scratch_}) {
      if (key != nullptr) RegCloseKey(key);
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, scratch_name_.c_str());
  }

  // Gives the scratch handle itself, so Store does not rely on the redirection.
  HKEY Under(RegistryRoot root) {
    return root == RegistryRoot::kLocalMachine ? machine_ : user_;
  }

  // Stores `bytes` as the default value of kHostKey under `root`, typed
  // `type`, as another program might have written it.
  void Store(RegistryRoot root, DWORD type, const void* bytes, DWORD size) {
    HKEY key;
    // A failed ASSERT leaves Store alone, not the test that called it.
    ASSERT_EQ(RegCreateKeyExW(Under(root), ToWide(kHostKey).c_str(), 0, nullptr,
                              0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size is taken as given, with or without a NUL. EXPECT lets the key be closed even if
    // this fails.
    EXPECT_EQ(RegSetValueExW(key, nullptr, 0, type,
                             static_cast<const BYTE*>(bytes), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // The default value of kHostKey under `root`, which must be readable.
  std::optional<std::string> Value(RegistryRoot root) {
    auto value = registry_.ReadDefaultValue(root, kHostKey);
    EXPECT_TRUE(value) << value.error().message();
    // After a failed read this returns nullopt as well, but the failure has been recorded by then.
    return value ? *value : std::nullopt;
  }

  NativeHostRegistry& registry_ = SystemNativeHostRegistry();
  std::wstring scratch_name_;
  HKEY scratch_ = nullptr;
  HKEY user_ = nullptr;
  HKEY machine_ = nullptr;
};

// The path holds a non-ASCII letter in UTF-8, so both conversions are tested. Each pass ends with
// the value deleted, which the second pass needs when it expects nothing under the other root.
TEST_F(RegistryTest, ValueSetIsReadBackUnderItsOwnRootOnly) {
  const std::string path = "C:\\Programme\\W\xc3\xa4gen\\com.example.host.json";
  for (RegistryRoot root :
       {RegistryRoot::kCurrentUser, RegistryRoot::kLocalMachine}) {
    RegistryRoot other = root == RegistryRoot::kCurrentUser
                             ? RegistryRoot::kLocalMachine
                             : RegistryRoot::kCurrentUser;
    SCOPED_TRACE(registry_.KeyPath(root, kHostKey));
    auto key = registry_.CreateKey(root, kHostKey);
    ASSERT_TRUE(key) << key.error().message();
    ASSERT_TRUE((*key)->SetDefaultValue(path));
    EXPECT_EQ(Value(root), std::optional<std::string>(path));
    EXPECT_EQ(Value(other), std::optional<std::string>());

    // Deleting the value keeps the key, which OpenKey then finds.
    ASSERT_TRUE((*key)->DeleteDefaultValue());
    EXPECT_EQ(Value(root), std::optional<std::string>());
    auto opened = registry_.OpenKey(root, kHostKey);
    ASSERT_TRUE(opened) << opened.error().message();
    // The value is gone already, so deleting it again has to fail.
    EXPECT_FALSE((*opened)->DeleteDefaultValue());
  }
}

TEST_F(RegistryTest, MissingKeyOrValueReadsAsNone) {
  EXPECT_EQ(Value(RegistryRoot::kCurrentUser), std::optional<std::string>());
  // The returned key object is destroyed at once, but the registry key stays, now without a value.
  ASSERT_TRUE(registry_.CreateKey(RegistryRoot::kCurrentUser, kHostKey));
  EXPECT_EQ(Value(RegistryRoot::kCurrentUser), std::optional<std::string>());
  auto missing = registry_.OpenKey(RegistryRoot::kLocalMachine, kHostKey);
  ASSERT_FALSE(missing);
  // The message is the system's text alone, with no operation in front.
  EXPECT_EQ(missing.error().message(), Win32ErrorText(ERROR_FILE_NOT_FOUND));
}

// Covers texts other programs may store: with or without a NUL, with one inside, and too long for
// a small buffer.
TEST_F(RegistryTest, StoredTextsReadAsWritten) {
  const std::wstring long_path = L"C:\\" + std::wstring(5000, L'x') + L".json";
  struct Case {
    const char* what;
    std::wstring stored;  // the bytes stored, NUL included when there is one
    std::string want;
  };
  // The lengths decide what is stored: the path has 14 characters, so 15 includes the NUL and 14
  // leaves it out. In the fifth row 10 covers the inner NUL, "junk" and the final NUL.
  const Case cases[] = {
      {"ended by NUL", std::wstring(L"C:\\a\\host.json", 15),
       "C:\\a\\host.json"},
      {"without NUL", std::wstring(L"C:\\a\\host.json", 14),
       "C:\\a\\host.json"},
      {"empty", std::wstring(L"", 1), ""},
      {"empty, without NUL", std::wstring(), ""},
      {"NUL inside", std::wstring(L"C:\\a\0junk", 10), "C:\\a"},
      {"longer than a first guess", long_path + L'\0', FromWide(long_path)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row overwrites the value of the one before. The size is in bytes, so 15 characters are
    // passed as 30.
    Store(RegistryRoot::kCurrentUser, REG_SZ, c.stored.data(),
          static_cast<DWORD>(c.stored.size() * sizeof(wchar_t)));
    // For the two empty rows this tells an empty text from no value at all.
    EXPECT_EQ(Value(RegistryRoot::kCurrentUser),
              std::optional<std::string>(c.want));
  }
}

// A number must give an error, not pass for a missing value or be turned into text.
TEST_F(RegistryTest, ValueOfAnotherTypeIsAnError) {
  DWORD number = 7;
  Store(RegistryRoot::kLocalMachine, REG_DWORD, &number, sizeof number);
  auto value =
      registry_.ReadDefaultValue(RegistryRoot::kLocalMachine, kHostKey);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), Win32ErrorText(ERROR_UNSUPPORTED_TYPE));
}

// The second Close must do no harm. The last check shows that the refused change did not reach the
// registry.
TEST_F(RegistryTest, ClosedKeyRefusesChanges) {
  auto key = registry_.CreateKey(RegistryRoot::kCurrentUser, kHostKey);
  ASSERT_TRUE(key);
  (*key)->Close();
  (*key)->Close();
  EXPECT_FALSE((*key)->SetDefaultValue("C:\\x.json"));
  EXPECT_FALSE((*key)->DeleteDefaultValue());
  EXPECT_EQ(Value(RegistryRoot::kCurrentUser), std::optional<std::string>());
}

}  // namespace
}  // namespace brantel::platform
