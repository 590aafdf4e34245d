// The data folder's lock against a second Kiru of the same user in another session, with real processes:
// the second one is refused in the POSIX backend's words while the first lives, and the place is free again
// once the first has ended, however it ended.

#include "platform/win32/instance_lock.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "child_process.hpp"
#include "support/win32/text.hpp"

namespace kiru::win32 {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1];
        ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
        dir_ = fs::path(temp) / (L"kiru-lock-" + std::to_wstring(GetCurrentProcessId()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

// The child: holds the lock of KIRU_TEST_FOLDER, says so through the event KIRU_TEST_EVENT, and waits to be
// ended.
TEST(DISABLED_InstanceLockChild, HoldsTheLock) {
    auto lock = InstanceLock::take(testing::environment(L"KIRU_TEST_FOLDER"));
    ASSERT_TRUE(lock) << lock.error();
    ASSERT_TRUE(*lock);
    UniqueHandle event(
        OpenEventW(EVENT_MODIFY_STATE, FALSE, testing::environment(L"KIRU_TEST_EVENT").c_str()));
    ASSERT_TRUE(event);
    SetEvent(event.get());
    WaitForSingleObject(GetCurrentProcess(), INFINITE);
}

TEST_F(InstanceLockTest, ASecondKiruIsRefusedWhileTheFirstLives) {
    const std::wstring event_name = L"Local\\kiru-lock-test-" + std::to_wstring(GetCurrentProcessId());
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
    ASSERT_TRUE(event);
    SetEnvironmentVariableW(L"KIRU_TEST_FOLDER", dir_.c_str());
    SetEnvironmentVariableW(L"KIRU_TEST_EVENT", event_name.c_str());
    UniqueHandle first = testing::start_self(L"DISABLED_InstanceLockChild.HoldsTheLock");
    ASSERT_TRUE(first) << system_text(GetLastError());
    HANDLE both[] = {event.get(), first.get()};
    ASSERT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0) << "the first ended";

    auto second = InstanceLock::take(dir_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Kiru is already running for this user (" +
                                  to_utf8((dir_ / L"instance.lock").native()) + " is locked)");

    // Killed, as a crash would end it: the lock went with it.
    ASSERT_TRUE(TerminateProcess(first.get(), 9));
    WaitForSingleObject(first.get(), INFINITE);
    auto after = InstanceLock::take(dir_);
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(*after);
}

TEST_F(InstanceLockTest, SomethingElseInTheLocksPlaceIsRefused) {
    fs::create_directory(dir_ / L"instance.lock");
    auto folder = InstanceLock::take(dir_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "cannot lock " + to_utf8((dir_ / L"instance.lock").native()) +
                                  ": not a plain file; remove it and start Kiru again");

    // A folder that could not be made is no reason to run without a lock.
    auto missing = InstanceLock::take(dir_ / L"missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind(
                  "cannot lock " + to_utf8((dir_ / L"missing" / L"instance.lock").native()) + ": ", 0),
              0u)
        << missing.error();
}

}  // namespace
}  // namespace kiru::win32
