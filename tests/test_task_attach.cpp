// Uploading a file to a task over HTTP, against the private MariaDB and a
// local S3-compatible store.
#include <gtest/gtest.h>

#include <memory>

#include "support/http.hpp"
#include "support/s3_server.hpp"
#include "support/task_env.hpp"

using namespace vetrik;
using namespace vetrik::test;
using namespace vetrik::test::task;

namespace {

// The same text must stand in the body and in the Content-Type header, and it must not occur in
// the uploaded content, or the part would end early.
const std::string kBoundary = "taskBoundary2c9f1e";

// The multipart format wants CRLF line ends, an empty line between the headers and the content,
// and two extra dashes after the closing boundary.
std::string multipart(const std::string& fileName, const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
}

class TaskAttach : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new TaskEnv("task_attach");
    store_ = new S3Server();
    // The store has to be running first because its address goes into the settings that the upload
    // uses.
    globalConfig.attachFile = {store_->address(), S3Server::kAccessKey, S3Server::kSecretKey, "vetrik-task", false};
    env_->requestTemplate("rt1", "Server request", {{"tt1", "nd1", "Check", "ft1", 1, "", {"R_A"}}});
    // The task is written directly, with an empty request, so the right to upload can come only
    // from the role R_A of template tt1.
    env_->sql("insert into task(id,name,request,task_template,status) values ('k1','task','','tt1','created')");
  }
  static void TearDownTestSuite() {
    delete store_;
    delete env_;
  }

  static HttpAnswer upload(const std::string& taskId, const std::string& body, const std::vector<std::string>& roles) {
    return httpCall("POST", env_->apiUrl("/task/attach-file/upload/" + taskId), body,
                    {"Authorization: " + env_->token("u1", roles),
                     "Content-Type: multipart/form-data; boundary=" + kBoundary});
  }

  static TaskEnv* env_;
  static S3Server* store_;
};
TaskEnv* TaskAttach::env_ = nullptr;
S3Server* TaskAttach::store_ = nullptr;

TEST_F(TaskAttach, RolesOfTheTaskUploadFiles) {
  auto ok = upload("k1", multipart("report.txt", "hello"), {"R_A"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"statusCode":"OK","data":[]})");
  auto row = env_->rows("select name, task, request, s3_key_name from attach_file");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0]["name"], "report.txt");
  EXPECT_EQ(row[0]["task"], "k1");
  EXPECT_EQ(row[0]["request"], "");

  auto refused = upload("k1", multipart("other.txt", "x"), {"R_OTHER"});
  EXPECT_EQ(refused.body, R"({"statusCode":"DATA_PERMISSION_ERROR","statusMessage":"Row data permission deny ","data":[]})");

  // The size is 10 * 1024 * 1024 + 1, one byte above 10 MiB, which pins the limit from its upper
  // side.
  auto large = upload("k1", multipart("big.bin", std::string(10485761, 'x')), {"R_A"});
  EXPECT_EQ(large.status, 500);
  EXPECT_EQ(large.body, R"({"statusCode":"PARAM_HANDLE_ERROR","statusMessage":"File too large ","data":null})");

  auto noFile = upload("k1", "not multipart", {"R_A"});
  EXPECT_EQ(noFile.status, 500);
  EXPECT_NE(noFile.body.find("Http read upload file fail:"), std::string::npos) << noFile.body;
  // The count is still one, so none of the three failed uploads left a row behind.
  EXPECT_EQ(env_->rows("select id from attach_file").size(), 1u);
}

}  // namespace
