#include "StoreTestUtil.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/System.h"

namespace quendel {

void StoreTest::SetUp() {
    home_ = MakeTempDir("store");
    ASSERT_FALSE(home_.empty());
    setenv("QUENDEL_HOME", home_.c_str(), 1);
    dm_ = OpenStore();
    ASSERT_TRUE(dm_->IsOpen()) << JoinedErrors();
}

void StoreTest::TearDown() {
    dm_.reset();
    RemoveTree(home_);
    unsetenv("QUENDEL_HOME");
}

std::unique_ptr<Tdm> StoreTest::OpenStore() {
    auto dm = std::make_unique<Tdm>();
    dm->SetErrorSink([this](const std::string& text) { errors_.push_back(text); });
    dm->DataModuleCreate();
    return dm;
}

std::string StoreTest::JoinedErrors() const {
    std::string all;
    for (const auto& e : errors_) all += e + "\n";
    return all;
}

}  // namespace quendel
