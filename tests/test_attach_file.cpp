// Attachments end to end: the routes over HTTP against the private MariaDB
// and a local S3-compatible store.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/v1/request/attach_file.hpp"
#include "common/log/log.hpp"
#include "models/config.hpp"
#include "services/requests/attach_file.hpp"
#include "store/lists/list_query.hpp"
#include "support/http.hpp"
#include "support/log_capture.hpp"
#include "support/s3_server.hpp"
#include "support/server.hpp"
#include "support/store_proxy.hpp"
#include "support/test_db.hpp"

using namespace vetrik;
using vetrik::test::httpCall;

namespace {

// SetUpTestSuite hands this value to the server's settings and auth() makes its tokens with it.
// Both sides must use the same value, or the requests' tokens would not match the key the server
// checks them with.
const std::string kKey = "dGVzdC1zaWduaW5nLWtleS1mb3ItdmV0cmlrLXRlc3Rz";
// On the wire the delimiter is this text with two more dashes in front. A file content that held
// CRLF, the two dashes and this text would end the part early, so test contents must not contain
// it.
const std::string kBoundary = "vetrikBoundary7MA4YWxkTrZu0gW";
const std::string kBucket = "vetrik-attach";

// Builds a form of one part. Field and file name go between the quotes without escaping, which the
// backslash test relies on. A name with CR or LF would break the header apart. The CRLF after the
// content belongs to the delimiter, so content "x" arrives as one byte.
std::string multipart(const std::string& field, const std::string& fileName, const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
}

// An empty roles list still gives a token for the user, which is how the tests separate rights of
// the creator from rights of a role.
std::vector<std::string> auth(const std::string& user, const std::vector<std::string>& roles) {
  return {"Authorization: " + test::makeUserToken(user, roles, kKey)};
}

// The boundary named here must be the one multipart() writes, otherwise the parser finds no part
// in the body.
std::vector<std::string> uploadHeaders(const std::string& user, const std::vector<std::string>& roles) {
  auto h = auth(user, roles);
  h.push_back("Content-Type: multipart/form-data; boundary=" + kBoundary);
  return h;
}

// A failed query records a test failure and answers no rows. A check that expects an empty result
// therefore cannot pass unnoticed because the SQL was wrong.
std::vector<store::TextRow> rows(const std::string& sql, const std::vector<store::Value>& params = {}) {
  auto r = store::QueryMaps(sql, params);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r ? *r : std::vector<store::TextRow>{};
}

// Bodies are compared as whole strings, so the order of the fields and the empty array (not null)
// in "data" are part of what is expected. A refused upload has another code and message, held in
// its own test.
const char* kPermissionDeny = R"({"statusCode":"DATA_PERMISSION_DENY","statusMessage":"permission deny","data":[]})";
const char* kOk = R"({"statusCode":"OK","data":[]})";

// The database, the object store and the HTTP server live for the whole suite, in the process of
// the tests. Tests may therefore mix HTTP calls with direct calls of the services: both see the
// same globalConfig and engine. Between tests the attachment rows go, but objects left in the
// store stay, so a test looks up the key in its row before it reads an object.
class AttachFileTest : public ::testing::Test {
 protected:
  // The order matters: the seed needs the database, the attachment settings need the address of
  // the running store, and the HTTP server starts last, when settings and rows are in place.
  static void SetUpTestSuite() {
    config_ = test::useFreshDatabase("attach_file");
    store_ = std::make_unique<test::S3Server>();
    globalConfig.corvane.jwtSigningKey = kKey;
    globalConfig.attachFile = {store_->address(), test::S3Server::kAccessKey, test::S3Server::kSecretKey, kBucket,
                               false};
    // R1 and R3 use template T1, which has the task templates TT1 and TT2, and K1 is a TT1 task of
    // R1. TT2 has no task, so its role shows whether a right comes from the request's template
    // tree or from the task's own template. R9 names a template without a row and K2 has neither
    // request nor template. The roles "lower" and "padded" have types that differ from USE in case
    // or by a trailing blank.
    test::adminExec(config_, R"SQL(
      INSERT INTO request_template(id,name) VALUES ('T1','Template One'),('T2','Template Two');
      INSERT INTO request_template_role(id,request_template,`role`,role_type) VALUES
        ('T1__mgr__MGMT','T1','mgr','MGMT'),('T1__user__USE','T1','user','USE'),
        ('T2__other__USE','T2','other','USE'),('T1__lower__use','T1','lower','use'),
        ('T1__padded__USE ','T1','padded','USE ');
      INSERT INTO task_template(id,request_template) VALUES ('TT1','T1'),('TT2','T1');
      INSERT INTO task_template_role(id,task_template,`role`,role_type) VALUES
        ('TT1__ttuse__USE','TT1','ttuse','USE'),('TT1__ttmgmt__MGMT','TT1','ttmgmt','MGMT'),
        ('TT2__tt2role__USE','TT2','tt2role','USE');
      INSERT INTO request(id,name,request_template,created_by) VALUES
        ('R1','first','T1','creator'),('R3','third','T1','creator'),('R9','orphan','T404','creator');
      INSERT INTO task(id,name,request,task_template,status) VALUES
        ('K1','task one','R1','TT1','created'),('K2','loose task','','','created');
    )SQL");
    server_ = std::make_unique<test::TestServer>();
  }
  // The HTTP server goes first, so that no route is still served when its store is gone.
  static void TearDownTestSuite() {
    server_.reset();
    store_.reset();
  }
  // Runs before each test. Tests that loop over cases repeat this statement themselves, because
  // gtest calls SetUp once for a test and not for a pass of a loop.
  void SetUp() override { test::adminExec(config_, "DELETE FROM attach_file;"); }

  static std::string url(const std::string& path) { return server_->url("/vetrik/api/v1" + path); }

  // The defaults are the user who created R1 and R3, without a role: creating the request is
  // enough to upload to it. Other users need a role passed here.
  static test::HttpAnswer upload(const std::string& requestId, const std::string& name, const std::string& content,
                                 const std::string& user = "creator", const std::vector<std::string>& roles = {}) {
    return httpCall("POST", url("/request/attach-file/upload/" + requestId), multipart("file", name, content),
                    uploadHeaders(user, roles), 120);
  }
  static test::HttpAnswer download(const std::string& fileId, const std::string& user,
                                   const std::vector<std::string>& roles) {
    return httpCall("GET", url("/request/attach-file/download/" + fileId), "", auth(user, roles), 120);
  }
  static test::HttpAnswer remove(const std::string& fileId, const std::string& user,
                                 const std::vector<std::string>& roles) {
    return httpCall("DELETE", url("/request/attach-file/remove/" + fileId), "", auth(user, roles));
  }
  // The id of the one row with this name.
  static std::string fileId(const std::string& name) {
    // The search covers the files of all owners, so a name that two owners share fails the check.
    // Such tests use keyOf, which also asks for the request. With no row the answer is "", and a
    // call made with it is refused like one for an unknown file.
    auto r = rows("select id from attach_file where name=?", {name});
    EXPECT_EQ(r.size(), 1u) << name;
    return r.empty() ? "" : r[0]["id"];
  }
  // The key of the one row of an owner's file.
  static std::string keyOf(const std::string& requestId, const std::string& name) {
    auto r = rows("select s3_key_name from attach_file where request=? and name=?", {requestId, name});
    EXPECT_EQ(r.size(), 1u) << requestId << " " << name;
    return r.empty() ? "" : r[0]["s3_key_name"];
  }
  // Reads with a client of its own straight from the store, whatever address globalConfig holds,
  // so a proxy neither records nor delays it. A failed read becomes text that begins with
  // "<missing: ", which callers test with rfind(prefix, 0) == 0, meaning "starts with".
  static std::string storedObject(const std::string& key) {
    file_server::MinioServer s{store_->address(), test::S3Server::kAccessKey, test::S3Server::kSecretKey, false, {}};
    EXPECT_FALSE(s.Init());
    auto got = s.Download({file_server::CallContext::Background(), kBucket, key, {}});
    return got ? *got : "<missing: " + got.error().text() + ">";
  }

  // Static, because gtest makes a new fixture object for each test while these must outlast the
  // single test and be reachable from SetUpTestSuite.
  static models::DatabaseConfig config_;
  static std::unique_ptr<test::S3Server> store_;
  static std::unique_ptr<test::TestServer> server_;
};

models::DatabaseConfig AttachFileTest::config_;
std::unique_ptr<test::S3Server> AttachFileTest::store_;
std::unique_ptr<test::TestServer> AttachFileTest::server_;

}  // namespace

// The first and last bytes differ from the filling, so content that was cut or shifted would not
// compare equal even if its length were right.
TEST_F(AttachFileTest, UploadTakesExactlyTenMebibytesAndRefusesOneByteMore) {
  std::string limit(services::kMaxAttachFileSize, 'x');
  limit[0] = 'a';
  limit.back() = 'z';
  auto ok = upload("R1", "big.bin", limit);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, kOk);
  auto id = fileId("big.bin");
  auto got = download(id, "u", {"mgr"});
  EXPECT_EQ(got.status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not ten mebibytes of text.
  EXPECT_TRUE(got.body == limit) << "downloaded " << got.body.size() << " bytes";

  // One byte above the limit. The refusal comes from reading the parameters, hence "data":null
  // here and not the empty array of the later stages, and it leaves no row.
  auto tooLarge = upload("R1", "bigger.bin", limit + "!");
  EXPECT_EQ(tooLarge.status, 500);
  EXPECT_EQ(tooLarge.body, R"({"statusCode":"PARAM_HANDLE_ERROR","statusMessage":"File too large ","data":null})");
  EXPECT_TRUE(rows("select id from attach_file where name='bigger.bin'").empty());
}

TEST_F(AttachFileTest, UploadWhoseFilePartCannotBeHadAnswers500) {
  std::string overTheBound = multipart("file", "a.txt", "x");
  // Cutting the last four bytes leaves the body ending in a bare "--boundary". In each pass the
  // first CRLF ends that line, the second ends an empty header block and the third begins the next
  // delimiter. That makes kMaxFormParts empty parts after the valid one: 1001 in all with the
  // bound of 1000 named in the message. The form is refused although its first part is a good
  // file.
  overTheBound.erase(overTheBound.size() - 4);  // the closing "--\r\n"
  for (size_t i = 0; i < api::kMaxFormParts; ++i) overTheBound += "\r\n\r\n\r\n--" + kBoundary;
  overTheBound += "--\r\n";
  struct Case {
    std::string body;
    std::string contentType;
    std::string message;
  };
  // In order: a file under another field name, a part with an empty filename (which counts as no
  // file), a body that is no form, a header line without a colon that the body breaks off, and too
  // many parts.
  const Case cases[] = {
      {multipart("other", "a.txt", "x"), "multipart/form-data; boundary=" + kBoundary,
       "Http read upload file fail:http: no such file"},
      {multipart("file", "", "x"), "multipart/form-data; boundary=" + kBoundary,
       "Http read upload file fail:http: no such file"},
      {"plain", "text/plain", "Http read upload file fail:request Content-Type isn't multipart/form-data"},
      {"--" + kBoundary + "\r\nbroken", "multipart/form-data; boundary=" + kBoundary,
       "Http read upload file fail:multipart: malformed part headers"},
      {overTheBound, "multipart/form-data; boundary=" + kBoundary,
       "Http read upload file fail:multipart: more than 1000 parts"},
  };
  for (const auto& c : cases) {
    auto h = auth("creator", {});
    h.push_back("Content-Type: " + c.contentType);
    // Calls the route directly, since upload() would fix the content type and wrap the body in a
    // correct form.
    auto a = httpCall("POST", url("/request/attach-file/upload/R1"), c.body, h);
    EXPECT_EQ(a.status, 500) << c.message;
    EXPECT_EQ(a.body, R"({"statusCode":"PARAM_HANDLE_ERROR","statusMessage":")" + c.message + R"(","data":null})");
  }
  EXPECT_TRUE(rows("select id from attach_file").empty());
}

// An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded. The
// task files go through the service, whose arguments are request, task, name, user and content,
// with one of the two owners left empty.
TEST_F(AttachFileTest, RowAndObjectKeyOfRequestAndTaskFiles) {
  ASSERT_EQ(upload("R1", "report.txt", "request content").status, 200);
  ASSERT_FALSE(services::UploadAttachFile("", "K1", "task.txt", "worker", "task content"));
  ASSERT_FALSE(services::UploadAttachFile("", "K2", "loose.txt", "worker", "loose content"));
  ASSERT_FALSE(services::UploadAttachFile("R9", "", "orphan.txt", "creator", "orphan content"));

  auto r = rows(
      "select id,name,s3_bucket_name,s3_key_name,request,task,created_by,updated_by,created_time,updated_time from "
      "attach_file order by name");
  ASSERT_EQ(r.size(), 4u);
  struct Want {
    const char* name;
    const char* key;
    const char* request;
    const char* task;
    const char* by;
  };
  // A key is "<request template>/<name>_<owner id>". For task.txt the template comes by way of the
  // task: K1 belongs to R1, R1 uses T1, so the key starts with T1/. K2 has no request and gets no
  // prefix. R9 gets T404/ from its own row, although no such template exists. The order is that of
  // the query above, by name.
  const Want want[] = {
      {"loose.txt", "loose.txt_K2", "", "K2", "worker"},
      {"orphan.txt", "T404/orphan.txt_R9", "R9", "", "creator"},
      {"report.txt", "T1/report.txt_R1", "R1", "", "creator"},
      {"task.txt", "T1/task.txt_K1", "", "K1", "worker"},
  };
  const char* content[] = {"loose content", "orphan content", "request content", "task content"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r[i]["name"], want[i].name);
    EXPECT_EQ(r[i]["s3_bucket_name"], kBucket);
    // The key of the name and owner, made the upload's own by the row's id.
    EXPECT_EQ(r[i]["s3_key_name"], std::string(want[i].key) + "%" + r[i]["id"]);
    EXPECT_EQ(storedObject(r[i]["s3_key_name"]), content[i]);
    EXPECT_EQ(r[i]["request"], want[i].request);
    EXPECT_EQ(r[i]["task"], want[i].task);
    EXPECT_EQ(r[i]["created_by"], want[i].by);
    EXPECT_EQ(r[i]["updated_by"], want[i].by);
    // 19 characters are a date and time to the second, as in "YYYY-MM-DD hh:mm:ss". A new row has
    // the same value in both columns.
    EXPECT_EQ(r[i]["created_time"].size(), 19u);
    EXPECT_EQ(r[i]["created_time"], r[i]["updated_time"]);
  }
}

TEST_F(AttachFileTest, UploadNeedsAnExistingOwnerAndTheRightToChangeIt) {
  auto missing = upload("nope", "a.txt", "x");
  EXPECT_EQ(missing.body,
            R"({"statusCode":"SERVER_HANDLE_ERROR","statusMessage":"Can not find any request with id:nope ","data":[]})");
  const char* deny = R"({"statusCode":"DATA_PERMISSION_ERROR","statusMessage":"Row data permission deny ","data":[]})";
  struct Case {
    std::string user;
    std::vector<std::string> roles;
    bool allowed;
  };
  // Uploading takes the request's creator or a MGMT role of its template. The USE role "user" and
  // the task template role "ttuse" do not suffice, and "MGR" shows that role names are compared
  // with their case.
  const Case cases[] = {
      {"creator", {}, true},      {"someone", {"mgr"}, true},    {"someone", {"user"}, false},
      {"someone", {"ttuse"}, false}, {"someone", {"MGR"}, false}, {"someone", {}, false},
  };
  for (const auto& c : cases) {
    std::string name = "by-" + c.user + "-" + (c.roles.empty() ? "none" : c.roles[0]);
    auto a = upload("R1", name, "x", c.user, c.roles);
    EXPECT_EQ(a.body, c.allowed ? kOk : deny) << name;
    // Checks the table as well as the answer, so a refusal that had still written a row would be
    // found.
    EXPECT_EQ(rows("select id from attach_file where name=?", {name}).size(), c.allowed ? 1u : 0u) << name;
  }

  // Without either owner the service refuses before it looks anything up by id; with an unknown
  // task it names the id. The same upload with a known owner succeeds elsewhere in these tests, so
  // the owner is what decides here.
  EXPECT_EQ(services::UploadAttachFile("", "", "a.txt", "u", "x").text(), "requestId or taskId can not empty ");
  EXPECT_EQ(services::UploadAttachFile("", "K404", "a.txt", "u", "x").text(), "Can not find any task with id:K404 ");
  EXPECT_EQ(storedObject("a.txt_K404").rfind("<missing: Read file content fail,", 0), 0u);
}

TEST_F(AttachFileTest, NamesCannotReachAnotherOwnersKeyAndKeepTheirTextInTheRow) {
  // Taken as a path, this name would climb out of T1/ and end at T2/x_R3. In the key each "/"
  // becomes %2F, which leaves one path separator, the one after the template. The dots stay as
  // they are.
  ASSERT_EQ(upload("R1", "../../T2/x_R3", "over http").status, 200);
  // Holds what a form header cannot carry, so it goes through the service. Byte by byte the key
  // gets %5C for the backslash, %0D%0A for the line break, %7F, %09 for the tab and %25 for the
  // percent sign, while the row keeps the raw name.
  const std::string name = "..\\R3\\evil\r\nname\x7f\t%.txt";
  ASSERT_FALSE(services::UploadAttachFile("R1", "", name, "creator", "crafted"));
  // The order by key is known beforehand: both keys begin with "T1/..%", and then the 2 of %2F
  // comes before the 5 of %5C.
  auto r = rows("select id,name,s3_key_name from attach_file order by s3_key_name");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["name"], "../../T2/x_R3");
  EXPECT_EQ(r[0]["s3_key_name"], "T1/..%2F..%2FT2%2Fx_R3_R1%" + r[0]["id"]);
  EXPECT_EQ(r[1]["name"], name);
  EXPECT_EQ(r[1]["s3_key_name"], "T1/..%5CR3%5Cevil%0D%0Aname%7F%09%25.txt_R1%" + r[1]["id"]);
  EXPECT_EQ(storedObject(r[0]["s3_key_name"]), "over http");
  EXPECT_EQ(storedObject(r[1]["s3_key_name"]), "crafted");
  // This function gives the key without the "%" and row id that an upload adds. An empty template
  // drops the prefix together with its slash. UTF-8 bytes, blanks, parentheses and underscores
  // pass unchanged, so such names stay readable in the store.
  EXPECT_EQ(services::attachFileObjectKey("", "a/b", "K2"), "a%2Fb_K2");
  EXPECT_EQ(services::attachFileObjectKey("T", "r\xC3\xA9sum\xC3\xA9 (1)_x.txt", "K2"), "T/r\xC3\xA9sum\xC3\xA9 (1)_x.txt_K2");
}

// Two names are two attachments, whatever their keys would have been; only
// the same name again replaces one.
TEST_F(AttachFileTest, EachNameKeepsItsOwnFileAndTheSameNameReplacesIt) {
  struct Case {
    std::string first, second;
  };
  // The first pairs would share a key if separators or control characters were all written as "_".
  // "x%2Fy" and "p%25q" would collide with an escaped name if "%" itself were not escaped. The
  // last two pairs differ by a trailing blank and by case, which a padding or case-insensitive
  // comparison in the database would treat as equal.
  const Case cases[] = {
      {"plan/v1.txt", "plan_v1.txt"}, {"a\\b", "a_b"},   {"a\tb", "a_b"}, {"a\nb", "a\rb"},
      {"x/y", "x%2Fy"},               {"p%q", "p%25q"},  {"a", "a "},     {"Beta.txt", "beta.txt"},
  };
  // Over HTTP, but for names that a multipart header cannot carry as they are.
  auto put = [](const std::string& name, const std::string& content, const std::string& user) {
    // The cast matters where char is signed: a UTF-8 byte would be negative there and count as a
    // control character.
    bool plain = std::none_of(name.begin(), name.end(),
                              [](char ch) { return ch == '\\' || static_cast<unsigned char>(ch) < 0x20; });
    // The mgr role lets "someone" change R1 over HTTP. The direct call takes no roles. Both ways
    // answer kOk on success, so callers compare with one value.
    if (plain) return upload("R1", name, content, user, {"mgr"}).body;
    Error err = services::UploadAttachFile("R1", "", name, user, content);
    return err ? err.text() : std::string(kOk);
  };
  for (const auto& c : cases) {
    test::adminExec(config_, "DELETE FROM attach_file;");
    const std::string what = c.first + " | " + c.second;
    ASSERT_EQ(put(c.first, "first", "creator"), kOk) << what;
    ASSERT_EQ(put(c.second, "second", "someone"), kOk) << what;
    auto r = rows("select id,name,s3_key_name from attach_file order by created_time,id");
    ASSERT_EQ(r.size(), 2u) << what;
    // The map compares names byte by byte, whatever the database's collation. Two entries prove
    // two distinct names, and the lookup by name does not depend on the order of two rows created
    // in the same second.
    std::map<std::string, std::map<std::string, std::string>> byName;
    for (const auto& row : r) byName[row.at("name")] = row;
    ASSERT_EQ(byName.size(), 2u) << what;
    // These copies keep the ids and keys from before the replacement, and the checks below compare
    // the row's new state with them.
    auto& one = byName[c.first];
    auto& two = byName[c.second];
    EXPECT_NE(one["s3_key_name"], two["s3_key_name"]) << what;
    EXPECT_EQ(download(one["id"], "u", {"user"}).body, "first") << what;
    EXPECT_EQ(download(two["id"], "u", {"user"}).body, "second") << what;

    // The first name again: its row, the new content under a key of its own
    // (the replaced object goes); the other file stays.
    ASSERT_EQ(put(c.first, "third", "someone"), kOk) << what;
    auto after = rows("select id,name,s3_key_name,created_by,updated_by from attach_file where id=?", {one["id"]});
    ASSERT_EQ(after.size(), 1u) << what;
    EXPECT_EQ(after[0]["name"], c.first) << what;
    EXPECT_NE(after[0]["s3_key_name"], one["s3_key_name"]) << what;
    EXPECT_EQ(storedObject(one["s3_key_name"]).rfind("<missing: ", 0), 0u) << what;
    // A replacement keeps who created the attachment and changes who updated it last.
    EXPECT_EQ(after[0]["created_by"], "creator") << what;
    EXPECT_EQ(after[0]["updated_by"], "someone") << what;
    EXPECT_EQ(rows("select id from attach_file").size(), 2u) << what;
    EXPECT_EQ(download(one["id"], "u", {"user"}).body, "third") << what;
    EXPECT_EQ(download(two["id"], "u", {"user"}).body, "second") << what;
  }

  // Another owner with the same file name keeps a row and an object of its own.
  ASSERT_EQ(upload("R3", "Beta.txt", "fourth").status, 200);
  EXPECT_EQ(rows("select id from attach_file").size(), 3u);
  EXPECT_EQ(storedObject(keyOf("R1", "Beta.txt")), "third");
  EXPECT_EQ(storedObject(keyOf("R3", "Beta.txt")), "fourth");
}

// Rows stored when "/" was written as "_" keep their keys; a new name whose
// key one of them holds gets a key of its own.
TEST_F(AttachFileTest, RowsStoredUnderEarlierKeysKeepThem) {
  // Seeds and removes objects without the service, so the store can be brought into a state that
  // uploads of today would not produce.
  file_server::MinioServer s{store_->address(), test::S3Server::kAccessKey, test::S3Server::kSecretKey, false, {}};
  ASSERT_FALSE(s.Init());
  ASSERT_FALSE(s.Upload({file_server::CallContext::Background(), kBucket, "T1/notes_v2.txt_R1", "stored earlier"}));
  // The row's key is exactly what the name notes_v2.txt gives before the row id is added. That
  // makes the next upload the case of a new name whose plain key is already held.
  test::adminExec(config_, "INSERT INTO attach_file(id,name,s3_bucket_name,s3_key_name,request) VALUES "
                           "('old1','notes/v2.txt','" + kBucket + "','T1/notes_v2.txt_R1','R1');");

  // The new row gets "T1/notes_v2.txt_R1%" and its id. Without that suffix the put would overwrite
  // the object that old1 still names.
  ASSERT_EQ(upload("R1", "notes_v2.txt", "new name").body, kOk);
  auto fresh = rows("select id,s3_key_name from attach_file where id<>'old1'");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0]["s3_key_name"], "T1/notes_v2.txt_R1%" + fresh[0]["id"]);
  EXPECT_EQ(download("old1", "u", {"user"}).body, "stored earlier");
  EXPECT_EQ(download(fresh[0]["id"], "u", {"user"}).body, "new name");

  // The stored name again: the stored row, the new content under a key of
  // its own; the object under the earlier key goes.
  ASSERT_EQ(upload("R1", "notes/v2.txt", "replaced").body, kOk);
  // Still two rows: the replaced file is found by owner and name, not by its key, so the old row
  // is reused.
  EXPECT_EQ(rows("select id from attach_file").size(), 2u);
  // at(0) throws when the row is missing, which fails the test there. The check of the key covers
  // the part before the id, now with the slash written as %2F.
  std::string replacedKey = rows("select s3_key_name from attach_file where id='old1'").at(0)["s3_key_name"];
  EXPECT_EQ(replacedKey.rfind("T1/notes%2Fv2.txt_R1%", 0), 0u) << replacedKey;
  EXPECT_EQ(download("old1", "u", {"user"}).body, "replaced");
  EXPECT_EQ(download(fresh[0]["id"], "u", {"user"}).body, "new name");
  EXPECT_EQ(storedObject("T1/notes_v2.txt_R1").rfind("<missing: ", 0), 0u);

  // Removal takes the object under the row's key.
  EXPECT_EQ(remove("old1", "creator", {}).body, kOk);
  EXPECT_EQ(storedObject(replacedKey).rfind("<missing: ", 0), 0u);
  EXPECT_EQ(download(fresh[0]["id"], "u", {"user"}).body, "new name");

  // Two rows stored earlier under one key: replacing one leaves the other its object.
  ASSERT_FALSE(s.Upload({file_server::CallContext::Background(), kBucket, "T1/shared.txt_R1", "shared earlier"}));
  // Both rows have the same owner, name and key. One upload replaces old2 alone and must not
  // delete the shared object, because old3 still names it.
  test::adminExec(config_, "INSERT INTO attach_file(id,name,s3_bucket_name,s3_key_name,request) VALUES "
                           "('old2','shared.txt','" + kBucket + "','T1/shared.txt_R1','R1'),"
                           "('old3','shared.txt','" + kBucket + "','T1/shared.txt_R1','R1');");
  ASSERT_EQ(upload("R1", "shared.txt", "replaced one").body, kOk);
  EXPECT_EQ(download("old2", "u", {"user"}).body, "replaced one");
  EXPECT_EQ(download("old3", "u", {"user"}).body, "shared earlier");
}

TEST_F(AttachFileTest, DownloadAnswersTheBytesWithTheEncodedFileName) {
  const std::string name = "r\xC3\xA9sum\xC3\xA9 2024 (final)'x'*.pdf";
  // The length is given because the text starts with a zero byte, at which a plain string literal
  // would end: 3 bytes, CRLF and 8 characters make 13. The CRLF with two dashes looks like the
  // start of a delimiter, so the parser has to compare the whole boundary.
  std::string content("\x00\x01\xff\r\n--binary", 13);
  ASSERT_EQ(upload("R1", name, content).status, 200);
  auto a = download(fileId(name), "u", {"user"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/octet-stream");
  // The header carries the name in the extended form, with its charset in front. Every byte that
  // form does not allow is written as %XX, so é takes two groups, %C3%A9, and the quotes become
  // %27, since a bare one separates the parts of the value.
  EXPECT_EQ(a.header("content-disposition"),
            "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9%202024%20%28final%29%27x%27%2A.pdf");
  EXPECT_TRUE(a.body == content);
  // The characters before the blank are those that may stand unescaped. The blank, the percent
  // sign, the quote, the star and the slash must be encoded.
  EXPECT_EQ(api::request::rfc5987Encode("AZaz09!#$&+-.^_`|~ %'*/"), "AZaz09!#$&+-.^_`|~%20%25%27%2A%2F");
}

// A file name comes as it is inside the quotes; a backslash escapes only a
// quote or a backslash after it, and the row and the download keep the rest.
TEST_F(AttachFileTest, BackslashesInAFileNameAreKeptUnlessTheyEscapeAQuoteOrABackslash) {
  struct Case {
    std::string sent;  // the text between the quotes of filename="..."
    std::string stored;
    std::string header;  // the name in the download's Content-Disposition
  };
  // Take a\\\"b.txt: the first two backslashes give one, the third escapes the quote, and a\"b.txt
  // is stored. In a\b.txt the backslash stands before a plain letter and stays. A single backslash
  // at the end of the name does not swallow the closing quote.
  const Case cases[] = {
      {R"(a\b.txt)", R"(a\b.txt)", "a%5Cb.txt"},
      {R"(C:\fakepath\n.txt)", R"(C:\fakepath\n.txt)", "C%3A%5Cfakepath%5Cn.txt"},
      {R"(a\"b.txt)", R"(a"b.txt)", "a%22b.txt"},
      {R"(a\\b.txt)", R"(a\b.txt)", "a%5Cb.txt"},
      {R"(a\\\"b.txt)", R"(a\"b.txt)", "a%5C%22b.txt"},
      {R"(a\;b.txt)", R"(a\;b.txt)", "a%5C%3Bb.txt"},
      {R"(trailing\)", R"(trailing\)", "trailing%5C"},
      {R"(trailing\\)", R"(trailing\)", "trailing%5C"},
  };
  for (const auto& c : cases) {
    // Needed for the count below: some cases end in the same stored name, and the others would add
    // up.
    test::adminExec(config_, "DELETE FROM attach_file;");
    auto up = upload("R1", c.sent, "content of " + c.stored);
    EXPECT_EQ(up.body, kOk) << c.sent;
    auto r = rows("select id,name from attach_file");
    ASSERT_EQ(r.size(), 1u) << c.sent;
    EXPECT_EQ(r[0]["name"], c.stored) << c.sent;
    auto got = download(r[0]["id"], "u", {"user"});
    EXPECT_EQ(got.header("content-disposition"), "attachment; filename*=UTF-8''" + c.header) << c.sent;
    EXPECT_EQ(got.body, "content of " + c.stored) << c.sent;
  }
}

TEST_F(AttachFileTest, DownloadAndRemovalRights) {
  struct Case {
    const char* owner;  // "request" (R1) or "task" (K1)
    const char* operation;
    std::string user;
    std::vector<std::string> roles;
    bool allowed;
  };
  // A download takes a role, of whatever type, on the request's template or on a task template
  // under it. Being creator or uploader gives no right to it. Deleting a request's file takes the
  // request's creator or a USE role of its template, so mgr may download but not delete. Deleting
  // a task's file takes a role of the task's own template, USE or MGMT, so tt2role may not.
  const Case cases[] = {
      {"request", "download", "someone", {"mgr"}, true},
      {"request", "download", "someone", {"user"}, true},
      {"request", "download", "someone", {"ttuse"}, true},
      {"request", "download", "someone", {"tt2role"}, true},
      {"request", "download", "someone", {"x", "user"}, true},
      {"request", "download", "someone", {"other"}, false},
      {"request", "download", "someone", {"Mgr"}, false},
      {"request", "download", "creator", {}, false},
      {"request", "delete", "creator", {}, true},
      {"request", "delete", "someone", {"user"}, true},
      {"request", "delete", "someone", {"mgr"}, false},
      {"request", "delete", "someone", {"ttuse"}, false},
      {"request", "delete", "someone", {"other"}, false},
      // A role type is "USE" exactly: not "use", nor "USE " with a blank.
      {"request", "download", "someone", {"lower"}, true},
      {"request", "delete", "someone", {"lower"}, false},
      {"request", "delete", "someone", {"padded"}, false},
      {"task", "download", "someone", {"mgr"}, true},
      {"task", "download", "someone", {"user"}, true},
      {"task", "download", "someone", {"ttuse"}, true},
      {"task", "download", "someone", {"tt2role"}, true},
      {"task", "download", "someone", {"other"}, false},
      {"task", "download", "uploader", {}, false},
      {"task", "delete", "someone", {"ttuse"}, true},
      {"task", "delete", "someone", {"ttmgmt"}, true},
      {"task", "delete", "someone", {"tt2role"}, false},
      {"task", "delete", "someone", {"mgr"}, false},
      {"task", "delete", "someone", {"user"}, false},
      {"task", "delete", "creator", {}, false},
      {"task", "delete", "uploader", {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A name of its own per case, because refused deletions leave their rows and fileId accepts
    // one match.
    std::string name = "file-" + std::to_string(++n);
    std::string what = std::string(c.owner) + " " + c.operation + " by " + c.user + " " +
                       (c.roles.empty() ? "" : c.roles.back());
    bool request = std::string(c.owner) == "request";
    // The service stores the file whatever the case's rights are, so the outcome depends on the
    // download or removal alone. The uploader is a user of its own, apart from the request's
    // creator.
    ASSERT_FALSE(services::UploadAttachFile(request ? "R1" : "", request ? "" : "K1", name, "uploader", "body " + name));
    std::string id = fileId(name);
    if (std::string(c.operation) == "download") {
      auto a = download(id, c.user, c.roles);
      EXPECT_EQ(a.body, c.allowed ? "body " + name : kPermissionDeny) << what;
    } else {
      auto a = remove(id, c.user, c.roles);
      EXPECT_EQ(a.body, c.allowed ? kOk : kPermissionDeny) << what;
      // The row must survive a refusal and be gone after a removal; the answer alone would not
      // show either.
      EXPECT_EQ(rows("select id from attach_file where id=?", {id}).size(), c.allowed ? 0u : 1u) << what;
    }
  }
  // An unknown id gets the same answer as a file the user has no right to, even for roles that
  // have rights on T1.
  EXPECT_EQ(download("no-such-file", "creator", {"mgr"}).body, kPermissionDeny);
  EXPECT_EQ(remove("no-such-file", "creator", {"user"}).body, kPermissionDeny);
}

TEST_F(AttachFileTest, RemovalTakesTheObjectAndTheRowAndNothingElse) {
  ASSERT_EQ(upload("R1", "a", "mine").status, 200);
  // Read before the removal, since the key cannot be looked up once the row is gone.
  const std::string key = keyOf("R1", "a");
  // A file stored earlier whose key begins with this file's key.
  file_server::MinioServer s{store_->address(), test::S3Server::kAccessKey, test::S3Server::kSecretKey, false, {}};
  ASSERT_FALSE(s.Init());
  // This key is the removed file's key plus "_R3". A removal that deleted by prefix would take it
  // along; deleting by the exact key leaves it.
  ASSERT_FALSE(s.Upload({file_server::CallContext::Background(), kBucket, key + "_R3", "neighbour"}));
  test::adminExec(config_, "INSERT INTO attach_file(id,name,s3_bucket_name,s3_key_name,request) VALUES "
                           "('neighbour','a_R1','" + kBucket + "','" + key + "_R3','R3');");
  auto a = remove(fileId("a"), "creator", {});
  EXPECT_EQ(a.body, kOk);
  EXPECT_EQ(storedObject(key).rfind("<missing: Read file content fail,", 0), 0u);
  EXPECT_EQ(storedObject(key + "_R3"), "neighbour");
  EXPECT_TRUE(rows("select id from attach_file where name='a'").empty());
  EXPECT_EQ(download("neighbour", "u", {"user"}).body, "neighbour");
}

TEST_F(AttachFileTest, ListsHoldIdAndNameAndAreNeverNull) {
  // An owner without files encodes as an empty array, not as null, which would be another type to
  // a reader of the JSON.
  EXPECT_EQ(json::encode(services::GetRequestAttachFileList("R1")), "[]");
  EXPECT_EQ(json::encode(services::GetTaskAttachFileList("K1")), "[]");
  ASSERT_EQ(upload("R1", "one.txt", "1").status, 200);
  ASSERT_FALSE(services::UploadAttachFile("", "K1", "two.txt", "w", "2"));
  auto list = services::GetRequestAttachFileList("R1");
  ASSERT_EQ(list.size(), 1u);
  // The list fills id and name. The other fields are still encoded, with empty values, so the
  // bucket and key of the stored object do not appear.
  EXPECT_EQ(json::encode(list[0]), R"({"id":")" + fileId("one.txt") +
                                       R"(","name":"one.txt","s3BucketName":"","s3KeyName":"","delFlag":0,)"
                                       R"("request":"","task":""})");
  auto tasks = services::GetTaskAttachFileList("K1");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, "two.txt");
}

TEST_F(AttachFileTest, StoreFailuresAnswerServerHandleErrorAndWriteNoRow) {
  auto saved = globalConfig.attachFile;
  // Nothing is expected to listen on this port. The message shows that the upload fails at the
  // bucket check, before an object is put or a row written. The services use the setting as it is
  // at the time of the call, so changing it here works on the running server.
  globalConfig.attachFile.minioAddress = "127.0.0.1:1";
  auto a = upload("R1", "a.txt", "x");
  EXPECT_NE(a.body.find(R"("statusCode":"SERVER_HANDLE_ERROR","statusMessage":"Check bucket if exist fail,)"),
            std::string::npos)
      << a.body;
  globalConfig.attachFile.minioAddress = "http://127.0.0.1:1";
  EXPECT_NE(upload("R1", "a.txt", "x").body.find("SERVER_HANDLE_ERROR"), std::string::npos);
  // Restored by hand. The checks since the change are EXPECTs, which do not return from the test,
  // so a failed one cannot leave the suite with the broken address.
  globalConfig.attachFile = saved;
  EXPECT_TRUE(rows("select id from attach_file").empty());

  // A row whose object is gone fails in the store read.
  ASSERT_EQ(upload("R1", "gone.txt", "x").status, 200);
  file_server::MinioServer s{store_->address(), test::S3Server::kAccessKey, test::S3Server::kSecretKey, false, {}};
  ASSERT_FALSE(s.Init());
  // Takes the object away behind the service's back, so the row still grants the download and the
  // failure comes from the store.
  ASSERT_FALSE(s.Remove({file_server::CallContext::Background(), kBucket, keyOf("R1", "gone.txt"), {}}));
  auto d = download(fileId("gone.txt"), "u", {"user"});
  EXPECT_NE(d.body.find(R"("statusMessage":"Read file content fail,)"), std::string::npos) << d.body;
}

// The store's calls of one test go through a proxy that records and may hold them.
class ThroughProxy {
 public:
  // From here on the HTTP server and direct service calls both reach the store through the proxy,
  // because they read the same globalConfig. The old settings are copied before the address is
  // changed.
  explicit ThroughProxy(const test::S3Server& store) : proxy(store.port()), saved_(globalConfig.attachFile) {
    globalConfig.attachFile.minioAddress = proxy.address();
  }
  // The destructor's body runs before the members are destroyed, so the settings point at the real
  // store again before the proxy goes.
  ~ThroughProxy() { globalConfig.attachFile = saved_; }
  test::StoreProxy proxy;

 private:
  models::AttachFileConfig saved_;
};

// An upload whose transaction is run again (here its insert outwaits another
// transaction's locks once) puts its object once, the one its row names.
TEST_F(AttachFileTest, AnUploadRunAgainPutsItsObjectOnce) {
  test::adminExec(config_, "INSERT INTO attach_file(id,name,s3_bucket_name,s3_key_name,request) VALUES "
                           "('old1','notes/v2.txt','" + kBucket + "','T1/notes_v2.txt_R1','R1');");
  ThroughProxy through(*store_);
  // One connection whose lock waits run out after a second.
  test::LogCapture log("attach_retry");
  models::DatabaseConfig one = config_;
  // The lock wait set below belongs to one session. With a single connection, kept open when idle,
  // the upload's transaction surely runs on the session that has it.
  one.maxOpen = 1;
  one.maxIdle = 1;
  auto engine = store::Engine::open(one, nullptr);
  ASSERT_TRUE(engine);
  ASSERT_TRUE((*engine)->Exec("SET SESSION innodb_lock_wait_timeout=1", {}));
  auto saved = store::dbEngine;
  // Replaces the engine of the whole process for a while. The held change has a connection of its
  // own, so it does not use up the only one of this engine.
  store::dbEngine = *engine;
  Error uploaded;
  {
    test::LoggerSwap swap(serverLogger, log.logger());
    // The rows of R1 and the gap after them stay locked until the first run gave up.
    std::optional<test::HeldChange> held;
    // The upload's insert for R1 must wait for this lock and gives up after one second, which
    // makes the transaction run again.
    held.emplace(config_, std::vector<std::string>{"select id from attach_file where request='R1' for update"});
    std::thread uploading([&] { uploaded = services::UploadAttachFile("R1", "", "notes_v2.txt", "creator", "new name"); });
    // Waits at most 20 s for the log entry of the retry. If it never comes, the loop ends, the
    // lock is released and the check further down fails instead of the test hanging.
    for (int i = 0; i < 1000 && log.entries("Transaction retried").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Must come before the join: the upload needs this lock, and joining first would have both
    // sides wait for each other.
    held.reset();
    uploading.join();
  }
  // Put back before the ASSERTs, which return from the test when they fail. The upload's thread
  // has ended by then, so nothing still uses the other engine.
  store::dbEngine = saved;
  ASSERT_FALSE(uploaded) << uploaded.text();
  // Proves that a second run took place. Without it, the single put counted below would say
  // nothing.
  ASSERT_FALSE(log.entries("Transaction retried").empty());

  auto fresh = rows("select id,s3_key_name from attach_file where id<>'old1'");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(storedObject(fresh[0]["s3_key_name"]), "new name");
  EXPECT_EQ(through.proxy.puts(), 1) << "the run again put no object";
  // Checks the key as well as the number: the object put in the first run must be the one named by
  // the row that the later run wrote.
  EXPECT_EQ(through.proxy.objectCalls(), std::vector<std::string>{"PUT " + fresh[0]["s3_key_name"]});
}

// The object of an upload whose row cannot be written goes again: no object
// stays in the store that no row names.
TEST_F(AttachFileTest, AnUploadWhoseRowIsNotWrittenLeavesNoObject) {
  // Declared outside the block so the recorded calls outlive the proxy.
  std::vector<std::string> calls;
  {
    ThroughProxy through(*store_);
    // Makes the insert fail inside the database, after the upload has already put its object.
    test::adminExec(config_, "CREATE TRIGGER attach_file_refused BEFORE INSERT ON attach_file FOR EACH ROW "
                             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='attach file row refused';");
    auto answer = upload("R1", "refused.txt", "content of a refused upload");
    // Dropped before the results are checked, since it would refuse the inserts of the later tests
    // too.
    test::adminExec(config_, "DROP TRIGGER attach_file_refused;");
    EXPECT_NE(answer.body.find("attach file row refused"), std::string::npos) << answer.body;
    calls = through.proxy.objectCalls();
  }
  EXPECT_TRUE(rows("select id from attach_file where request='R1'").empty());
  ASSERT_EQ(calls.size(), 2u);
  // Skips the four characters of "PUT ". The recorded call is the one source of this key, because
  // no row with it was ever written.
  const std::string key = calls[0].substr(4);
  EXPECT_EQ(calls[0], "PUT " + key);
  EXPECT_EQ(calls[1], "DELETE " + key);
  EXPECT_EQ(key.rfind("T1/refused.txt_R1%", 0), 0u) << key;
  EXPECT_EQ(storedObject(key).rfind("<missing: ", 0), 0u);
  // The same upload afterwards stores both.
  auto again = upload("R1", "refused.txt", "content of a later upload");
  EXPECT_EQ(again.body, kOk);
  EXPECT_EQ(storedObject(keyOf("R1", "refused.txt")), "content of a later upload");
}

// A slow store holds no lock of the owner's row: while an upload's put or a
// removal's delete waits on the store, a change of the request row (a
// submission, say) goes through within a short lock wait, and the file call
// ends well afterwards.
TEST_F(AttachFileTest, ASlowStoreHoldsNoLockOfTheOwnersRow) {
  ASSERT_EQ(upload("R1", "slow-removal.txt", "to be removed").body, kOk);
  const std::string removedId = fileId("slow-removal.txt");
  struct Case {
    const char* what;
    std::function<Error()> call;
  };
  const Case cases[] = {
      {"upload", [] { return services::UploadAttachFile("R1", "", "slow-upload.txt", "creator", "slow content"); }},
      {"removal", [&] { return services::RemoveAttachFile(removedId); }},
  };
  for (const auto& c : cases) {
    ThroughProxy through(*store_);
    // Four seconds is well above the one-second lock wait of the update below. If the file call
    // kept the request row locked while it waits for the store, the update would time out during
    // the hold.
    through.proxy.holdObjectCalls(std::chrono::seconds(4));
    Error result;
    std::thread calling([&] { result = c.call(); });
    // Waits up to 5 s for the proxy to record the call. Updating earlier could happen before the
    // file call reached the store and would prove nothing.
    for (int i = 0; i < 500 && through.proxy.objectCalls().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(through.proxy.objectCalls().size(), 1u) << c.what << ": the store call is held";
    // The constructor throws when the update cannot get its lock. It is caught here because an
    // exception that passed the running std::thread would end the program. The change commits when
    // this block ends, before the join, so the file call can take the row's lock to finish.
    try {
      test::HeldChange submission(config_, {"SET SESSION innodb_lock_wait_timeout=1",
                                            "update request set updated_by='submitter' where id='R1'"});
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.what << ": " << e.what();
    }
    calling.join();
    EXPECT_FALSE(result) << c.what << ": " << result.text();
  }
  EXPECT_EQ(storedObject(keyOf("R1", "slow-upload.txt")), "slow content");
  EXPECT_TRUE(rows("select id from attach_file where id=?", {removedId}).empty());
}

// A removal's row waits for an upload's transaction to the same owner (which
// locks the owner's row), and both the row and the object go.
TEST_F(AttachFileTest, ARemovalsRowWaitsForAnUploadToTheSameOwner) {
  ASSERT_EQ(upload("R1", "turns.txt", "first").body, kOk);
  const std::string id = fileId("turns.txt");
  const std::string key = keyOf("R1", "turns.txt");
  std::optional<test::HeldChange> uploading;
  // Stands in for an upload's transaction by taking the same lock on the owner's row.
  uploading.emplace(config_, std::vector<std::string>{"select id from request where id='R1' for update"});
  // Atomic, because it is read here while the other thread may be writing it. The Error needs no
  // such care, as it is read after the join.
  std::atomic<bool> done{false};
  Error removed;
  std::thread removing([&] {
    removed = services::RemoveAttachFile(id);
    done = true;
  });
  // Without the wait for the lock, the removal would normally be done within this half second. The
  // query below is a plain select, which InnoDB answers without waiting for row locks.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(rows("select id from attach_file where id=?", {id}).size(), 1u);
  // Ends the transaction and so frees the owner's row; the removal can then finish.
  uploading.reset();
  removing.join();
  EXPECT_FALSE(removed) << removed.text();
  EXPECT_TRUE(rows("select id from attach_file where id=?", {id}).empty());
  EXPECT_EQ(storedObject(key).rfind("<missing: ", 0), 0u);
}

// A removal that meets a replacement of its file's content removes the
// replacing object too: no object is left that no row names.
TEST_F(AttachFileTest, ARemovalDuringAReplacementTakesTheNewObjectToo) {
  ASSERT_EQ(upload("R1", "both.txt", "first").body, kOk);
  const std::string id = fileId("both.txt");
  const std::string firstKey = keyOf("R1", "both.txt");
  std::string secondKey;
  {
    ThroughProxy through(*store_);
    through.proxy.holdObjectCalls(std::chrono::seconds(2));
    Error removed;
    std::thread removing([&] { removed = services::RemoveAttachFile(id); });
    // The removal's delete of the first object is held; the replacement
    // commits meanwhile.
    for (int i = 0; i < 500 && through.proxy.objectCalls().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Lets the replacement's own store calls pass without delay, so that it can commit while the
    // removal is still busy.
    through.proxy.holdObjectCalls(std::chrono::milliseconds(0));
    ASSERT_FALSE(services::UploadAttachFile("R1", "", "both.txt", "creator", "second"));
    // Looked up before the join, because the removal takes the row, and with it the name of the
    // second object.
    secondKey = keyOf("R1", "both.txt");
    removing.join();
    EXPECT_FALSE(removed) << removed.text();
  }
  // Different keys confirm that the replacement made an object of its own, so the two checks that
  // follow are about two objects.
  EXPECT_NE(secondKey, firstKey);
  EXPECT_TRUE(rows("select id from attach_file where id=?", {id}).empty());
  EXPECT_EQ(storedObject(firstKey).rfind("<missing: ", 0), 0u);
  EXPECT_EQ(storedObject(secondKey).rfind("<missing: ", 0), 0u);
}

// A download that meets a replacement of its file's content answers the
// file: the object it found in the row may be gone by the time it is read,
// and the row then names the newer one.
TEST_F(AttachFileTest, ADownloadDuringAReplacementAnswersTheFile) {
  ASSERT_EQ(upload("R1", "swap.txt", "first").body, kOk);
  const std::string id = fileId("swap.txt");
  const std::string firstKey = keyOf("R1", "swap.txt");
  ThroughProxy through(*store_);
  // Holds reads alone, so the replacement's put and its delete of the first object get through
  // while the download waits.
  through.proxy.holdObjectCalls(std::chrono::seconds(5), "GET");
  test::HttpAnswer got;
  std::thread downloading([&] { got = download(id, "u", {"user"}); });
  // Looks for the read of this very key, since the proxy may have recorded other calls too.
  auto reading = [&] {
    auto calls = through.proxy.objectCalls();
    return std::find(calls.begin(), calls.end(), "GET " + firstKey) != calls.end();
  };
  for (int i = 0; i < 500 && !reading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(reading()) << "the download reads the first object";
  // The replacement commits and removes the first object while the read is held.
  EXPECT_FALSE(services::UploadAttachFile("R1", "", "swap.txt", "creator", "second"));
  EXPECT_EQ(storedObject(firstKey).rfind("<missing: ", 0), 0u);
  through.proxy.holdObjectCalls(std::chrono::milliseconds(0));
  downloading.join();
  EXPECT_EQ(got.status, 200) << got.error;
  // The read of the first key finds no object, so the download has to look at the row again and
  // follow the newer key. An error or the old content would mean that it did not.
  EXPECT_EQ(got.body, "second");
}
