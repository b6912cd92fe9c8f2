/*
 * Tests named mutexes backed by lock files in the runtime folder, first within one process and
 * then against a child process that holds the mutex until it is killed. Ownership belongs to each
 * handle, not to the process, so two handles in one process still exclude each other. is_held only
 * probes and never takes the mutex from its owner.
 */
#include "platform/NamedMutex.h"

#include "ChildRoles.h"
#include "platform/Process.h"
#include "support/TestSandbox.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace qub;
using qub::test::TestSandbox;

TEST(NamedMutex, OwnershipWithinOneProcess) {
    TestSandbox box;
    const QString name = "Velori Soft Mutex: ClientUpdater_a\\b";
    EXPECT_EQ(NamedMutex::lock_file_path(name),
              box.root() + "/run/qub-mutex-Velori%20Soft%20Mutex%3A%20ClientUpdater_a%5Cb.lock");
    EXPECT_EQ(NamedMutex::open_existing(name), nullptr);
    EXPECT_FALSE(QFile::exists(NamedMutex::lock_file_path(name))); // opening never creates

    bool existed = true;
    auto first = NamedMutex::create(name, &existed);
    EXPECT_FALSE(existed);
    EXPECT_TRUE(first->owned());
    // Same name in the same process but a second handle: it learns the mutex exists and does not
    // own it.
    auto second = NamedMutex::create(name, &existed);
    EXPECT_TRUE(existed);
    EXPECT_FALSE(second->owned());
    EXPECT_NE(NamedMutex::open_existing(name), nullptr);
    EXPECT_TRUE(NamedMutex::is_held(name));
    EXPECT_TRUE(first->owned()); // a probe takes nothing away

    first->release();
    EXPECT_FALSE(NamedMutex::is_held(name));
    // A timeout of 0 makes a single attempt, which succeeds only because first released the mutex
    // above.
    EXPECT_TRUE(second->acquire(0));
    EXPECT_TRUE(NamedMutex::is_held(name));
    second.reset(); // closing the handle releases
    EXPECT_FALSE(NamedMutex::is_held(name));
    // Names differing only in characters outside the plain set stay apart.
    auto x = NamedMutex::create("m:1");
    auto y = NamedMutex::create("m 1", &existed);
    EXPECT_FALSE(existed);
}

TEST(NamedMutex, HolderInAnotherProcessExcludesUntilItDies) {
    TestSandbox box;
    const QString name = "Velori Soft Mutex: Dravik_";
    auto child = qub::test::start_child("mutex-hold", {name});
    ASSERT_EQ(qub::test::read_child_line(*child), "held");
    EXPECT_TRUE(NamedMutex::is_held(name));
    bool existed = false;
    auto mine = NamedMutex::create(name, &existed);
    EXPECT_TRUE(existed);
    EXPECT_FALSE(mine->owned());
    // 50 ms cannot be enough while the child stays alive until it is killed.
    EXPECT_FALSE(mine->acquire(50));

    // Even with no cleanup by the holder, the mutex becomes free, so the 10 s wait below gets it.
    child->kill(); // no chance to clean up
    ASSERT_TRUE(child->waitForFinished(30000));
    EXPECT_TRUE(mine->acquire(10000));
    EXPECT_TRUE(mine->owned());

    // Now the other process is the one that finds the mutex taken.
    auto second = qub::test::start_child("mutex-hold", {name});
    EXPECT_EQ(qub::test::read_child_line(*second), "busy");
    second->kill();
    second->waitForFinished(30000);
}
