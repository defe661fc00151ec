// Object-store client against a local S3-compatible store that checks
// signatures and payload hashes in full.
#include "shared/file_server/minio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/s3_server.hpp"

using vetrik::file_server::CallContext;
using vetrik::file_server::encodeObjectPath;
using vetrik::file_server::MinioParam;
using vetrik::file_server::MinioServer;
using vetrik::test::S3Server;

namespace {

// The same length and seed give the same bytes on each run, because std::mt19937 has a fixed
// sequence, so a failing round trip can be repeated. The low eight bits of each draw are kept, so
// NUL, newline and bytes above 0x7f all turn up.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// One store serves every TEST_F of this suite, so objects outlive the test that stored them. Tests
// stay apart by taking a bucket from freshBucket. The plain TEST cases above and below the
// fixture's helpers need no running store.
class MinioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { store_ = std::make_unique<S3Server>(); }
  static void TearDownTestSuite() { store_.reset(); }

  // The secret comes first here but third in MinioServer, after the access key. Both are strings,
  // so swapping them would still compile. client("not-the-secret") changes the secret alone and
  // keeps the valid access key.
  static MinioServer client(const std::string& secret = S3Server::kSecretKey,
                            const std::string& access = S3Server::kAccessKey) {
    // The last member is the client handle. It starts out null and Init fills it, so Init has to
    // run before the server is handed out.
    MinioServer server{store_->address(), access, secret, false, nullptr};
    vetrik::Error err = server.Init();
    EXPECT_FALSE(err) << err.text();
    return server;
  }

  // A bucket name of its own for each test.
  static std::string freshBucket() {
    // The counter is shared by all tests in the process and incremented before use, so the names
    // run bucket-1, bucket-2 and so on without repeating.
    static std::atomic<int> n{0};
    return "bucket-" + std::to_string(++n);
  }

  // Download and Remove calls leave the content at its empty default; uploads pass it as the third
  // argument.
  static MinioParam param(std::string bucket, std::string name, std::string content = {}) {
    return MinioParam{CallContext::Background(), std::move(bucket), std::move(name), std::move(content)};
  }

  // Uploads and returns what the upload printed on standard output.
  static std::string uploadCapturing(const MinioServer& server, const MinioParam& p, vetrik::Error& err) {
    ::testing::internal::CaptureStdout();
    // The error goes out through the reference instead of being asserted here. An early return
    // between starting and ending the capture would leave stdout redirected, and GoogleTest aborts
    // when a second capture starts on top of the first.
    err = server.Upload(p);
    return ::testing::internal::GetCapturedStdout();
  }

  static std::unique_ptr<S3Server> store_;
};

// Null until SetUpTestSuite runs, so nothing may call client() during static initialisation.
std::unique_ptr<S3Server> MinioTest::store_;

TEST(MinioInit, AcceptsHostAndPortOnlyAndMakesNoCall) {
  // Nothing listens on port 1: Init must not talk to the store.
  for (const char* address : {"127.0.0.1:1", "localhost", "minio.internal:9000", "[::1]:9000", "store_1:80"}) {
    MinioServer server{address, "key", "secret", false, nullptr};
    vetrik::Error err = server.Init();
    EXPECT_FALSE(err) << address << ": " << err.text();
    EXPECT_TRUE(server.Client) << address;
  }
}

TEST(MinioInit, RefusesSchemePathAndBadPortAndKeepsNoClient) {
  // The ports sit just outside the valid range of 1 to 65535: 0 is one below it and 65536 one
  // above. The other entries add a scheme, path, user, query or blank, leave the port empty or
  // non-numeric, or leave a bracket open.
  for (const char* address : {"http://127.0.0.1:9000", "https://store", "127.0.0.1:9000/bucket", "store/", "",
                              "store:", "store:http", "store:0", "store:65536", "user@store:9000", "store:9000?x=1",
                              "[::1", "st ore"}) {
    // Each address gets a server that has already been initialised successfully. The handle starts
    // as null, so without this first Init the final check would pass even if a failed Init left an
    // old client in place.
    MinioServer server{"127.0.0.1:9000", "key", "secret", true, nullptr};
    ASSERT_FALSE(server.Init());
    ASSERT_TRUE(server.Client);
    server.ServerAddress = address;
    vetrik::Error err = server.Init();
    EXPECT_TRUE(err) << "accepted: " << address;
    EXPECT_FALSE(server.Client) << "kept a client for: " << address;
  }
}

TEST(MinioEncode, EncodesEverySegmentButUnreservedBytes) {
  struct Case {
    std::string key, path;
  };
  // The slash stays as a separator and every other reserved byte becomes % and two upper-case hex
  // digits. Encoding works on UTF-8 bytes, not characters: Ä is C3 84 and gives %C3%84. A percent
  // sign in the key is plain data, so "100%.txt" becomes "100%25.txt".
  const std::vector<Case> cases = {
      {"plain-name_1.txt~", "plain-name_1.txt~"},
      {"with blank.txt", "with%20blank.txt"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"100%.txt", "100%25.txt"},
      {"tpl/file.pdf_req", "tpl/file.pdf_req"},
      {"Ä/é", "%C3%84/%C3%A9"},
      {"q?#x*'()!", "q%3F%23x%2A%27%28%29%21"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeObjectPath(c.key), c.path) << c.key;
}

TEST_F(MinioTest, UploadMakesAMissingBucketAndUsesAnExistingOne) {
  MinioServer server = client();
  std::string bucket = freshBucket();
  // Shows that the object is absent beforehand, so the later download can only see what this test
  // uploaded.
  ASSERT_FALSE(server.Download(param(bucket, "first")).ok());

  vetrik::Error err = server.Upload(param(bucket, "first", "one"));
  ASSERT_FALSE(err) << err.text();
  // The bucket is there now; a second upload must not trip over it.
  err = server.Upload(param(bucket, "second", "two"));
  ASSERT_FALSE(err) << err.text();

  // Both objects are read after the second upload, which also shows that reusing the bucket did
  // not empty it.
  auto first = server.Download(param(bucket, "first"));
  auto second = server.Download(param(bucket, "second"));
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*first, "one");
  EXPECT_EQ(*second, "two");
}

TEST_F(MinioTest, BucketThatCannotBeMadeAndIsMissingFailsTheUpload) {
  // The store refuses upper case and "_" in new bucket names.
  MinioServer server = client();
  std::string out;
  vetrik::Error err;
  out = uploadCapturing(server, param("Bad_Bucket", "file.txt", "data"), err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "Bucket:Bad_Bucket is not exist ");
  // The info line belongs to successful uploads, so a failed one must print nothing.
  EXPECT_EQ(out, "");
  auto got = server.Download(param("Bad_Bucket", "file.txt"));
  ASSERT_FALSE(got.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message is left open.
  EXPECT_EQ(got.error().text().rfind("Read file content fail,", 0), 0u) << got.error().text();
}

TEST_F(MinioTest, ContentRoundTripsByteForByte) {
  MinioServer server = client();
  std::string bucket = freshBucket();
  struct Case {
    const char* name;
    std::string content;
  };
  // The NUL case passes its length of 9 explicitly, since a string built from the bare literal
  // would end at the leading NUL and be empty. The largest case, 10485760 bytes, is exactly 10 *
  // 1024 * 1024, and the 3 MiB case adds 17 bytes to avoid a round size.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"nul-bytes", std::string("\0a\0\0b\r\n\xff\0", 9)},
      {"text", "plain text\n"},
      {"binary-3mb", randomBytes(3 * 1024 * 1024 + 17, 7)},
      {"limit-10mib", randomBytes(10485760, 11)},
  };
  for (const auto& c : cases) {
    vetrik::Error err = server.Upload(param(bucket, c.name, c.content));
    ASSERT_FALSE(err) << c.name << ": " << err.text();
    auto got = server.Download(param(bucket, c.name));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->size(), c.content.size()) << c.name;
    // Compared as a bool so that a mismatch does not dump megabytes of binary data into the test
    // log.
    EXPECT_TRUE(*got == c.content) << c.name;
  }
}

TEST_F(MinioTest, SameKeyAgainReplacesTheObject) {
  MinioServer server = client();
  std::string bucket = freshBucket();
  ASSERT_FALSE(server.Upload(param(bucket, "tpl/a.txt_r1", "old")));
  ASSERT_FALSE(server.Upload(param(bucket, "tpl/a.txt_r1", "newer content")));
  auto got = server.Download(param(bucket, "tpl/a.txt_r1"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "newer content");
}

TEST_F(MinioTest, AwkwardNamesWorkThroughUploadDownloadAndRemove) {
  MinioServer server = client();
  std::string bucket = freshBucket();
  // Names are raw keys, never pre-encoded. "%2F looks encoded" must keep its literal percent sign;
  // decoded once too often, it would turn into a slash and name another object.
  const std::vector<std::string> names = {
      "with blank.txt",
      "  leading and trailing  ",
      "Ünïcödé Größe.pdf",
      "报告 2024.xlsx",
      "emoji 😀.png",
      "a+b=c&d;e,f.txt",
      "100% sure.txt",
      "%2F looks encoded",
      "quote's (1) [x] {y} #hash? @at $.txt",
      "tilde~under_score-dash.dot",
      "template-id/file name.doc_request-id",
      "deep/er/path/Ä b.txt_123",
  };
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    std::string content = "content of " + name;
    vetrik::Error err;
    std::string out = uploadCapturing(server, param(bucket, name, content), err);
    ASSERT_FALSE(err) << name << ": " << err.text();
    // The line shows the key as the caller gave it, not its encoded form, with a blank before the
    // newline.
    EXPECT_EQ(out, "info key:" + name + " \n");

    auto got = server.Download(param(bucket, name));
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().text();
    EXPECT_EQ(*got, content) << name;

    err = server.Remove(param(bucket, name));
    ASSERT_FALSE(err) << name << ": " << err.text();
    // Remove reporting no error does not prove that the object went, so a download has to fail as
    // well.
    auto gone = server.Download(param(bucket, name));
    ASSERT_FALSE(gone.ok()) << name << " still there";
    EXPECT_EQ(gone.error().text().rfind("Read file content fail,", 0), 0u) << gone.error().text();
  }
}

TEST_F(MinioTest, RemoveTakesOnlyTheNamedKey) {
  // Keys that begin with the removed key, as attachment keys of one template do.
  MinioServer server = client();
  std::string bucket = freshBucket();
  const std::string removed = "tpl/report.pdf_req1";
  // The first three keys extend the removed one, so a removal by prefix would take them too. The
  // last is the reverse case: it is itself a prefix of the removed key.
  const std::vector<std::string> kept = {"tpl/report.pdf_req10", "tpl/report.pdf_req1 copy", "tpl/report.pdf_req1/x",
                                         "tpl/report.pdf_req"};
  ASSERT_FALSE(server.Upload(param(bucket, removed, "removed")));
  // Each object's content includes its own key, so a download that returned a neighbour's object
  // would be noticed.
  for (const auto& key : kept) ASSERT_FALSE(server.Upload(param(bucket, key, "kept " + key)));

  vetrik::Error err = server.Remove(param(bucket, removed));
  ASSERT_FALSE(err) << err.text();

  auto gone = server.Download(param(bucket, removed));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "Read file content fail,The specified key does not exist. ");
  for (const auto& key : kept) {
    auto got = server.Download(param(bucket, key));
    ASSERT_TRUE(got.ok()) << key << " was removed with " << removed;
    EXPECT_EQ(*got, "kept " + key);
  }
}

TEST_F(MinioTest, EachUploadPrintsOneWholeLineEvenConcurrently) {
  MinioServer server = client();
  std::string bucket = freshBucket();
  // Creates the bucket before the threads start, so they do not race to make it. It also runs
  // before the capture, which keeps its info line out of the count below.
  ASSERT_FALSE(server.Upload(param(bucket, "warm-up", "x")));

  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  // Workers only count failures; the main thread asserts once they have been joined.
  std::atomic<int> failures{0};
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    // Everything else is shared by reference and outlives the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "t" + std::to_string(t) + "/obj " + std::to_string(i);
        // Sizes run from 20000 to 20705 bytes. Since i stays below 31, t * 31 + i is different for
        // every object, so content mixed up between threads fails the comparison.
        std::string content = randomBytes(20000 + static_cast<size_t>(t * 100 + i), static_cast<unsigned>(t * 31 + i));
        if (server.Upload(param(bucket, name, content))) ++failures;
        auto got = server.Download(param(bucket, name));
        if (!got.ok() || *got != content) ++failures;
      }
    });
  }
  // All threads must finish before the capture is read, or late lines would be missing.
  for (auto& th : threads) th.join();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(failures.load(), 0);

  // A multiset keeps repeated lines, so a line printed twice raises the count instead of
  // vanishing.
  std::multiset<std::string> lines;
  size_t start = 0;
  // start moves just past each newline, so it ends at out.size() only if the output ends with one.
  // For "a\nb\n" it goes 0, 2, 4 and matches the size; for "a\nb" it stops at 2 while the size is
  // 3.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.insert(out.substr(start, nl - start));
  EXPECT_EQ(start, out.size()) << "unterminated output";
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  // With exactly 48 lines in total and each of the 48 expected lines found once, no line can be
  // torn, merged, lost or extra.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(lines.count("info key:t" + std::to_string(t) + "/obj " + std::to_string(i) + " "), 1u);
}

TEST_F(MinioTest, WrongCredentialsAreRefused) {
  MinioServer good = client();
  std::string bucket = freshBucket();
  ASSERT_FALSE(good.Upload(param(bucket, "secret.txt", "top secret")));

  const std::string signatureText =
      "The request signature we calculated does not match the signature you provided. Check your key and signing "
      "method.";
  MinioServer badSecret = client("not-the-secret");
  vetrik::Error err;
  std::string out = uploadCapturing(badSecret, param(bucket, "other.txt", "x"), err);
  // Making the bucket is refused, and so is the question whether it exists
  // (a HEAD answer has no body, so the status line is the text).
  EXPECT_EQ(err.text(), "Check bucket if exist fail,403 Forbidden ");
  EXPECT_EQ(out, "");
  auto got = badSecret.Download(param(bucket, "secret.txt"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "Read file content fail," + signatureText + " ");
  err = badSecret.Remove(param(bucket, "secret.txt"));
  EXPECT_EQ(err.text(), "Remove file:" + bucket + "/secret.txt fail," + signatureText + " ");

  // Here the secret is right and the access key unknown, which the store reports with a different
  // text from a bad signature.
  MinioServer badKey = client(S3Server::kSecretKey, "NOSUCHKEY");
  got = badKey.Download(param(bucket, "secret.txt"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "Read file content fail,The AWS Access Key Id you provided does not exist in our records. ");

  // Nothing of that reached the stored object.
  got = good.Download(param(bucket, "secret.txt"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "top secret");
  EXPECT_FALSE(good.Download(param(bucket, "other.txt")).ok());
}

TEST_F(MinioTest, FailureTexts) {
  MinioServer good = client();
  // Init is deliberately not called, so the client handle stays null.
  MinioServer uninitialised{store_->address(), S3Server::kAccessKey, S3Server::kSecretKey, false, nullptr};
  MinioServer unreachable{"127.0.0.1:1", S3Server::kAccessKey, S3Server::kSecretKey, false, nullptr};
  // Init succeeds although nothing listens on port 1, because it makes no call. The connection
  // error appears only with the first operation.
  ASSERT_FALSE(unreachable.Init());
  std::string bucket = freshBucket();
  ASSERT_FALSE(good.Upload(param(bucket, "kept.txt", "kept")));

  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  MinioParam cancelledParam = param(bucket, "kept.txt");
  cancelledParam.Ctx.cancelled = cancelled;
  MinioParam expiredParam = param(bucket, "kept.txt");
  // A negative timeout puts the deadline in the past before any call starts, so the result does
  // not depend on timing.
  expiredParam.Ctx = CallContext::WithTimeout(std::chrono::milliseconds(-1));

  struct Case {
    const char* what;
    const MinioServer* server;
    MinioParam p;
    std::string upload, download, remove;  // expected texts; a text ending in "*" is a prefix
  };
  const std::string notInit = "Object store client is not initialised";
  // Expected upload texts show which step fails. Most rows already stop at the bucket check, while
  // an empty or malformed object name passes it, as the bucket exists, and fails in the upload
  // itself. The byte 0xff never occurs in valid UTF-8.
  const std::vector<Case> cases = {
      {"no Init", &uninitialised, param(bucket, "k"), "Check bucket if exist fail," + notInit + " ",
       "Download file fail," + notInit + " ", "Remove file:" + bucket + "/k fail," + notInit + " "},
      {"unreachable", &unreachable, param(bucket, "k"), "Check bucket if exist fail,Couldn't connect to server*",
       "Read file content fail,Couldn't connect to server*", "Remove file:" + bucket + "/k fail,Couldn't connect*"},
      {"empty object name", &good, param(bucket, ""), "Upload minio file fail,Object name cannot be empty ",
       "Download file fail,Object name cannot be empty ",
       "Remove file:" + bucket + "/ fail,Object name cannot be empty "},
      {"invalid bucket", &good, param("a/b", "k"), "Check bucket if exist fail,Bucket name a/b is not valid*",
       "Download file fail,Bucket name a/b is not valid*", "Remove file:a/b/k fail,Bucket name a/b is not valid*"},
      {"invalid UTF-8 name", &good, param(bucket, "bad\xff"), "Upload minio file fail,Object name is not valid UTF-8 ",
       "Download file fail,Object name is not valid UTF-8 ",
       "Remove file:" + bucket + "/bad\xff fail,Object name is not valid UTF-8 "},
      {"cancelled", &good, cancelledParam, "Check bucket if exist fail,context canceled ",
       "Read file content fail,context canceled ", "Remove file:" + bucket + "/kept.txt fail,context canceled "},
      {"deadline passed", &good, expiredParam, "Check bucket if exist fail,context deadline exceeded ",
       "Read file content fail,context deadline exceeded ",
       "Remove file:" + bucket + "/kept.txt fail,context deadline exceeded "},
  };
  auto expectText = [](const char* what, const char* op, const std::string& got, const std::string& want) {
    // The emptiness test comes first because back() on an empty string is undefined. A want of
    // "fail,Couldn't connect*" loses its star and must then match the start of the message.
    if (!want.empty() && want.back() == '*')
      EXPECT_EQ(got.rfind(want.substr(0, want.size() - 1), 0), 0u) << what << " " << op << ": " << got;
    else
      EXPECT_EQ(got, want) << what << " " << op;
  };
  for (const auto& c : cases) {
    // The table row is const and shared by all three operations, so the upload works on a copy
    // that carries content.
    MinioParam withContent = c.p;
    withContent.FileContent = "data";
    vetrik::Error err;
    std::string out = uploadCapturing(*c.server, withContent, err);
    expectText(c.what, "upload", err.text(), c.upload);
    EXPECT_EQ(out, "") << c.what;
    auto got = c.server->Download(c.p);
    ASSERT_FALSE(got.ok()) << c.what;
    expectText(c.what, "download", got.error().text(), c.download);
    expectText(c.what, "remove", c.server->Remove(c.p).text(), c.remove);
  }

  // An empty object name must not turn into an operation on the bucket itself.
  auto got = good.Download(param(bucket, "kept.txt"));
  // The cancelled and expired rows also aimed an upload of "data" and a removal at this key, so
  // finding "kept" shows that neither took effect.
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "kept");
}

}  // namespace
