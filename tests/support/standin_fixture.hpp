// A test fixture with one stand-in of the platform core and the Halvic plugin
// on a loopback port, serving as corvane.base_url for each test; the
// configuration is put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "models/config.hpp"
#include "standin/standin.hpp"

namespace vetrik::test {

class StandinTest : public ::testing::Test {
 protected:
  explicit StandinTest(standin::Options options = {}) : stand_(std::move(options)) {}

  void SetUp() override {
    saved_ = globalConfig;
    stand_.start();
    globalConfig.corvane.baseUrl = stand_.baseUrl();
  }
  void TearDown() override {
    stand_.stop();
    globalConfig = saved_;
  }

  models::GlobalConfig saved_;
  standin::Standin stand_;
};

}  // namespace vetrik::test
