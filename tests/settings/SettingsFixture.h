#pragma once
// A sandboxed registry and client environment for one settings test.
#include "common/ClientVars.h"
#include "platform/Registry.h"
#include "support/TestSandbox.h"
#include "settings/ClientIniParams.h"

#include <gtest/gtest.h>
#include <memory>

namespace qub::test {

class SettingsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_ = std::make_unique<TestSandbox>();
        set_registry_file(RegHive::CurrentUser, sandbox_->path("registry/hkcu.db"));
        set_registry_file(RegHive::LocalMachine, sandbox_->path("registry/hklm.db"));
        ResetClientVars();
        ResetClientIniView();
    }
    void TearDown() override {
        ResetClientIniView();
        ResetClientVars();
        set_registry_file(RegHive::CurrentUser, QString());
        set_registry_file(RegHive::LocalMachine, QString());
        sandbox_.reset();
    }
    // The stored value at a key path of HKEY_CURRENT_USER, nullopt when absent.
    std::optional<RegValue> stored(const QString& key, const QString& name) const {
        auto k = RegistryKey::open(RegHive::CurrentUser, key, false);
        return k ? k->read_value(name) : std::nullopt;
    }
    std::unique_ptr<TestSandbox> sandbox_;
};

} // namespace qub::test
