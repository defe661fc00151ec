// The template test setting with a live core token and the platform core's
// role list and role users scripted per test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "models/platform.hpp"
#include "support/template_env.hpp"

namespace vetrik::test {

class RoleEnv : public TemplateEnv {
 public:
  explicit RoleEnv(const std::string& suite);
  ~RoleEnv();

  // The role list the platform core answers from now on (after `delay`); it
  // answers only the live core token, anything else with 401 and "ERROR".
  void scriptRoles(const std::vector<models::CoreRoleDataObj>& roles, const std::string& status = "OK",
                   const std::string& message = "", std::chrono::milliseconds delay = {});
  // The role list answer as raw text (any status, no list, broken JSON).
  void scriptRolesBody(const std::string& body, int httpStatus = 200);
  // The users the platform core answers for one role (by its core id).
  void scriptRoleUsers(const std::string& coreId, const std::vector<std::string>& users,
                       const std::string& status = "OK", const std::string& message = "");
};

// A fixture whose test suite shares one setting of type Env, named after the suite.
template <class Env>
class SharedEnvTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = std::make_unique<Env>(::testing::UnitTest::GetInstance()->current_test_suite()->name());
  }
  static void TearDownTestSuite() { env_.reset(); }
  Env& env() { return *env_; }

 private:
  static inline std::unique_ptr<Env> env_;
};

}  // namespace vetrik::test
