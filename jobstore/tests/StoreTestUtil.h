#pragma once
// A fixture for job store tests: its own temporary data directory (QUENDEL_HOME) and a Tdm whose
// error texts are collected.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jobstore/Tdm.h"
#include "testsupport/TempDir.h"

namespace quendel {

using test::MakeTempDir;
using test::RemoveTree;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new Tdm on the data directory with the error collector set; opened.
    std::unique_ptr<Tdm> OpenStore();
    std::string JoinedErrors() const;

    std::string home_;
    std::vector<std::string> errors_;
    std::unique_ptr<Tdm> dm_;
};

}  // namespace quendel
