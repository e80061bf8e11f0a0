// Log upload on a server log command: the stored command, the multipart
// uploads with their retries, TLS, and what is left once a command is done.
#include <curl/curl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <random>

#include "tests/logging/log_upload_fixture.h"

namespace vlim::logging::upload_test {
namespace {

TEST_F(LogUploadTest, StoresExportsUploadsAndCleansUp) {
  const auto key = unique_key("main");
  // The window of cmd-1 below runs from 1000 to 2000 and takes in both ends: the rows at 1000 and
  // 2000 are exported, those at 999 and 2001 are not.
  put_rows(key, {
                    {0, 999, "before"},
                    {1, 1000, "P-a-T", R"({"q":"x"})"},
                    {2, 1500, "tag,with,commas", "a,b\nc"},
                    {3, 2000, "P-end-R"},
                    {4, 2001, "after"},
                });
  auto db = open(key);
  // The same log_id is already stored, with other values.
  put_command(key, command("cmd-1", 1, 2, "stale.example"));

  // The server holds its answer until the gate opens. Meanwhile the upload is pending and the
  // command's row cannot have been deleted yet, so the row can be read in peace.
  Gate gate;
  server.handle([opened = gate.opened](const HttpRequestRecord&) {
    opened.wait();
    return HttpReply::with(200);
  });
  Logger logger("sess", db);
  const LogCmd cmd = command("cmd-1", 1000, 2000, server.url("/logs"));
  logger.handle_recv_log_cmd_msg(cmd);
  // Storing a known log_id is no error and changes nothing.
  ASSERT_TRUE(eventually([&] { return has_record("log_db -> insert log cmd done!"); }));
  // The upload works from the command as received, not from the stored row: the row still names
  // stale.example while the post goes to the test server.
  EXPECT_EQ(connect(key).query_one<std::string>("SELECT uri FROM log_cmd").value(),
            "stale.example");
  gate.open();
  ASSERT_TRUE(db->wait_until_reported(1, kWait));

  const auto got = uploads();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/logs");
  EXPECT_EQ(query_of(server.requests()[0].target), (Query{{"version", "0.17.1"},
                                                          {"appkey", key},
                                                          {"userId", "user 1"},
                                                          {"deviceId", "dev-1"},
                                                          {"deviceInfo", "a|b|c"},
                                                          {"platform", "Linux"},
                                                          {"logId", "cmd-1"}}));
  // The parsed query above no longer shows how it was escaped, so the raw text is checked as well:
  // each bar of a|b|c has to travel as %7C.
  EXPECT_NE(got[0].query.find("&deviceInfo=a%7Cb%7Cc&"), std::string::npos) << got[0].query;
  EXPECT_EQ(got[0].field, "0.gz");
  EXPECT_EQ(got[0].filename, "0.gz");
  // The quotes are doubled by hand here, as CSV wants them, so {"q":"x"} is expected as
  // {""q"":""x""}. The row put in without content comes out as {}.
  EXPECT_EQ(got[0].text, line(1000, "P-a-T", R"({""q"":""x""})") +
                             line(1500, "tag,with,commas", "a,b\nc") + line(2000, "P-end-R", "{}"));

  // The folder and the row are gone; "tmp" stays.
  EXPECT_TRUE(fs::is_directory(tmp(key)));
  EXPECT_TRUE(fs::is_empty(tmp(key)));
  EXPECT_EQ(stored_commands(key), std::vector<std::string>{});

  // The records of the command, in order, behind the module's prefix. The
  // upload URL's query is not written.
  const std::string folder = (tmp(key) / "cmd-1").string();
  const std::string redacted = server.url("/logs") + "?<redacted>";
  const std::vector<std::string> expected = {
      "log_db -> start log reporter thread",
      "log_db -> insert_log_cmd " + cmd.debug(),
      "log_db -> reporter recv cmd: " + cmd.debug(),
      "log_db -> create tmp dir: " + folder + ".part~",
      "log_db -> load logs from db",
      "log_db -> loaded logs from db, len: 3",
      "log_db -> start to write logs to csv files",
      "log_db -> csv files created",
      "log_db -> upload url: " + redacted,
      "log_db -> send_single_gz_file response status: 200, url: " + redacted,
      "log_db -> delete tmp dir: " + folder,
      "log_db -> delete log_cmd line data: " + cmd.debug(),
  };
  // Waiting for the last record of the list first lets the ordered search below run on a complete
  // set.
  ASSERT_TRUE(eventually([&] { return has_record(expected.back()); }));
  auto at = records.begin();
  for (const auto& want : expected) {
    // Each search starts where the one before ended. Other records may stand in between, but one
    // that comes too early is not found and fails the test.
    at = std::find(at, records.end(), want);
    ASSERT_NE(at, records.end()) << "missing or out of order: " << want;
  }
  // deviceId= belongs to the upload query, so meeting it in a record would mean that a URL was
  // written without redaction.
  for (const auto& r : records) EXPECT_EQ(r.find("deviceId="), std::string::npos) << r;
}

TEST_F(LogUploadTest, AnExistingFolderIsUploadedInNumberOrder) {
  const auto key = unique_key("existing");
  // This row lies inside the window 0 to 100 of both commands. That it never turns up in an upload
  // shows that a folder already there is sent as it is, with no new export.
  put_rows(key, {{0, 10, "not exported"}});
  auto db = open(key);
  const fs::path twelve = tmp(key) / "twelve";
  const fs::path gaps = tmp(key) / "gaps";
  fs::create_directories(twelve);
  fs::create_directories(gaps);
  // Twelve files make number order differ from text order, where 10.gz would come before 2.gz.
  // Creating them from 11 down to 0 keeps creation order from passing as the right one.
  for (int i = 11; i >= 0; --i)
    write_gzip(twelve / (std::to_string(i) + ".gz"), "file " + std::to_string(i));
  // None of these names is plain digits followed by .gz, so none of the files may be uploaded.
  for (const char* name : {"notes.txt", "3.gz.bak", "x.gz", ".gz", "-1.gz"}) {
    std::ofstream(twelve / name) << "junk";
  }
  // The next two entries have well-formed names but are a directory and a symbolic link. Neither
  // counts as a file to send, which leaves 12 + 3 = 15 uploads.
  fs::create_directories(twelve / "12.gz");
  fs::create_symlink(twelve / "0.gz", twelve / "13.gz");
  for (const char* name : {"7.gz", "0.gz", "05.gz"}) write_gzip(gaps / name, name);

  // The checks below rely on commands being worked off in the order they were sent: uploads 0 to
  // 11 belong to "twelve", 12 to 14 to "gaps".
  ASSERT_TRUE(db->send_log_cmd(command("twelve", 0, 100, server.url("/a"))));
  ASSERT_TRUE(db->send_log_cmd(command("gaps", 0, 100, server.url("/b"))));
  ASSERT_TRUE(db->wait_until_reported(2, kWait));
  const auto got = uploads();
  ASSERT_EQ(got.size(), 15u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(got[i].field, std::to_string(i) + ".gz");
    EXPECT_EQ(got[i].filename, std::to_string(i) + ".gz");
    EXPECT_EQ(got[i].text, "file " + std::to_string(i));
  }
  // Field names follow the position, file names stay their own.
  const std::pair<std::string, std::string> gap_parts[] = {
      {"0.gz", "0.gz"}, {"1.gz", "05.gz"}, {"2.gz", "7.gz"}};
  // 05.gz counts as number 5 and so sorts between 0 and 7. It is second in line, hence field 1.gz
  // with file name 05.gz.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[12 + i].field, gap_parts[i].first);
    EXPECT_EQ(got[12 + i].filename, gap_parts[i].second);
  }
  // Cleaning up removes the whole folder, including the junk, the directory and the link that were
  // not uploaded.
  EXPECT_TRUE(fs::is_empty(tmp(key)));
}

TEST_F(LogUploadTest, RetriesThenGivesUp) {
  struct Case {
    const char* name;
    std::vector<HttpReply> replies;  // the last one repeats
    // Requests that reach the peer, which is not the number of attempts: bad-address is tried
    // three times and posts nothing.
    std::size_t posts;
    std::string failure;  // record of a failed attempt (of the answer when it succeeds)
    bool gives_up;
    std::string uri;  // the peer's when empty
  };
  HttpReply silent;
  silent.mode = HttpReply::Mode::Silent;
  const std::vector<Case> cases = {
      {"second-succeeds",
       {HttpReply::with(500), HttpReply::with(201)},
       2,
       "log_db -> send_single_gz_file response status: 500, url: ",
       false},
      {"always-500",
       {HttpReply::with(500)},
       3,
       "log_db -> send_single_gz_file response status: 500, url: ",
       true},
      {"no-answer", {silent}, 3, "log_db -> send_single_gz_file error: ", true},
      // The answer is its head: a body that breaks off changes nothing.
      {"body-cut-short",
       {HttpReply::with(200, "0123456789").as(HttpReply::Mode::DropMidBody)},
       1,
       "log_db -> send_single_gz_file response status: 200, url: ",
       false},
      // An address libcurl refuses to parse never reaches the network.
      {"bad-address",
       {HttpReply::with(200)},
       0,
       "log_db -> send_single_gz_file error: ",
       true,
       "http://127.0.0.1:1/a\r\nHost: b"},
  };
  for (const auto& c : cases) {
    // Only the peer that never answers waits for the time-out.
    LogUploadTimings timings;
    timings.request = c.replies.front().mode == HttpReply::Mode::Silent ? 1s : 30s;
    // Two waits mean at most three attempts, one before the first wait and one after each.
    timings.retry_waits = {100ms, 200ms};
    HttpTestServer peer;
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    peer.handle([&](const HttpRequestRecord&) {
      std::lock_guard lock(m);
      arrivals.push_back(std::chrono::steady_clock::now());
      // The arrival is added before the index is taken, so the size is at least 1 and the
      // subtraction cannot wrap. With the replies 500 and 201, the first post gets index 0 and the
      // second index 1; with a single reply every post gets index 0.
      return c.replies[std::min(arrivals.size(), c.replies.size()) - 1];
    });
    const auto key = unique_key(c.name);
    put_rows(key, {{0, 10, "t"}});
    const auto cmd = command(c.name, 0, 100, c.uri.empty() ? peer.url("/up") : c.uri);
    // The row is stored before the open, and nothing is sent by hand in this test: the open itself
    // has to find the command and start the upload.
    put_command(key, cmd);
    // Records left from the case before are drawn in and then dropped, so the counts below cover
    // this case alone.
    gather();
    records.clear();
    auto db = open(key, {}, timings);
    ASSERT_TRUE(db->wait_until_reported(1, kWait)) << c.name;
    EXPECT_EQ(peer.requests().size(), c.posts) << c.name;
    // Giving up takes three attempts, each with its own record. Otherwise the text occurs once: as
    // the single 500 before the 201, or as the 200 of the answer whose body breaks off.
    EXPECT_EQ(count_records(c.failure), c.gives_up ? 3u : 1u) << c.name;
    // This record names the file, not the attempt. It is written once after the last attempt and
    // is absent when one of the attempts succeeds.
    EXPECT_EQ(count_records("log_db -> send_single_gz_file failed: " +
                            (tmp(key) / c.name / "0.gz").string()),
              c.gives_up ? 1u : 0u)
        << c.name;
    {
      std::lock_guard lock(m);
      ASSERT_EQ(arrivals.size(), c.posts);
      // The waits grow 5 : 10 (here 100 ms, then 200 ms).
      if (c.posts >= 2) {
        // Only lower bounds are checked, because a busy machine can make an attempt later but
        // never earlier than its wait.
        EXPECT_GE(arrivals[1] - arrivals[0], 100ms) << c.name;
      }
      if (c.posts == 3) {
        EXPECT_GE(arrivals[2] - arrivals[1], 200ms) << c.name;
      }
    }
    // Given up or not, the command is over.
    EXPECT_TRUE(fs::is_empty(tmp(key))) << c.name;
    EXPECT_EQ(stored_commands(key), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(peer.errors(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(LogUploadTest, TlsIsVerifiedAgainstTheSystemAndTheHostsRoots) {
  struct Case {
    const char* name;
    bool extra_roots;
    bool uploaded;
  };
  const Case cases[] = {
      {"without-roots", false, false},
      {"with-roots", true, true},
  };
  for (const auto& c : cases) {
    // Each case gets its own TLS peer, since one expects three handshake errors and the other
    // none.
    HttpTestServer peer(HttpTestServer::Transport::Tls);
    const auto key = unique_key(c.name);
    put_rows(key, {{0, 10, "t"}});
    // The second argument of open carries further root certificates as PEM text. The peer's
    // certificate is accepted only in the case that passes the test authority's root.
    auto db = open(key, c.extra_roots ? test::test_certificates().ca_pem : "");
    ASSERT_TRUE(db->send_log_cmd(command(c.name, 0, 100, peer.url("/up"))));
    ASSERT_TRUE(db->wait_until_reported(1, kWait)) << c.name;
    // A refused handshake ends before any HTTP is sent, so the peer sees no request at all.
    EXPECT_EQ(peer.requests().size(), c.uploaded ? 1u : 0u) << c.name;
    if (c.uploaded) {
      EXPECT_EQ(upload_of(peer.requests()[0]).text, line(10, "t", "{}"));
      EXPECT_EQ(peer.errors(), std::vector<std::string>{});
    } else {
      // Each of the three attempts was refused in the handshake (the last
      // refusal may be recorded after the client has reported).
      EXPECT_TRUE(peer.wait_errors(3, kWait)) << c.name;
      EXPECT_EQ(peer.errors().size(), 3u) << c.name;
    }
  }
}

// A redirect may lead from http to https, never from https to http, where
// the logs would travel in clear text: each attempt ends at the redirect.
TEST_F(LogUploadTest, RedirectsNeverLeaveHttps) {
  // Both servers must exist before the handlers are set, because each handler builds redirects
  // from the other server's address.
  HttpTestServer secure(HttpTestServer::Transport::Tls);
  HttpTestServer plain;
  secure.handle([&](const HttpRequestRecord& r) {
    if (r.target.starts_with("/to-plain")) {
      // Status 307 keeps the method and the body, so a redirect that is followed delivers the
      // whole upload again. The query here is the part that must not show up in the records.
      return HttpReply::redirect(307, plain.url("/up?token=s3cret"));
    }
    return HttpReply::with(200);
  });
  plain.handle([&](const HttpRequestRecord& r) {
    if (r.target.starts_with("/to-secure")) return HttpReply::redirect(307, secure.url("/up"));
    // Starts on http, moves to https and is then sent back to http. The rule has to hold for a hop
    // reached by redirect, not just for the address in the command.
    if (r.target.starts_with("/chain")) return HttpReply::redirect(307, secure.url("/to-plain"));
    return HttpReply::with(200);
  });
  // The expected record names the target of the redirect but has ?<redacted> in place of its
  // token.
  const std::string refused = "log_db -> send_single_gz_file error: " +
                              std::string(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)) +
                              ": redirect from https to " + plain.url("/up") +
                              "?<redacted> refused (";
  struct Case {
    const char* name;
    std::string uri;
    std::size_t secure_posts;
    std::size_t plain_posts;
    bool uploaded;
  };
  // A refused redirect is retried like other failures. The chain therefore costs three posts on
  // each server, while the allowed upgrade needs one on each.
  const Case cases[] = {
      {"https-to-http", secure.url("/to-plain"), 3, 0, false},
      {"http-to-https", plain.url("/to-secure"), 1, 1, true},
      {"http-to-https-to-http", plain.url("/chain"), 3, 3, false},
  };
  for (const auto& c : cases) {
    // The servers serve all cases in turn, so each case is judged by how much the counts have
    // grown.
    const auto secure_before = secure.requests().size();
    const auto plain_before = plain.requests().size();
    const auto key = unique_key(c.name);
    put_rows(key, {{0, 10, "t"}});
    gather();
    records.clear();
    auto db = open(key, test::test_certificates().ca_pem);
    ASSERT_TRUE(db->send_log_cmd(command(c.name, 0, 100, c.uri)));
    ASSERT_TRUE(db->wait_until_reported(1, kWait)) << c.name;
    EXPECT_EQ(secure.requests().size() - secure_before, c.secure_posts) << c.name;
    EXPECT_EQ(plain.requests().size() - plain_before, c.plain_posts) << c.name;
    // Posts to the plain server are fine as the start of a redirect. Only /up there would mean
    // that the logs had come back from https.
    for (const auto& r : plain.requests()) EXPECT_FALSE(r.target.starts_with("/up")) << c.name;
    EXPECT_EQ(count_records(refused), c.uploaded ? 0u : 3u) << c.name;
    EXPECT_EQ(count_records("log_db -> send_single_gz_file failed: "), c.uploaded ? 0u : 1u)
        << c.name;
  }
  const auto requests = secure.requests();
  // Of the requests to the secure server, only the one from http-to-https goes to /up; the others
  // ask for /to-plain.
  const auto upload =
      std::find_if(requests.begin(), requests.end(),
                   [](const HttpRequestRecord& r) { return r.target.starts_with("/up"); });
  ASSERT_NE(upload, requests.end());
  EXPECT_EQ(upload_of(*upload).text, line(10, "t", "{}"));
  EXPECT_EQ(secure.errors(), std::vector<std::string>{});
  EXPECT_EQ(plain.errors(), std::vector<std::string>{});
}

TEST_F(LogUploadTest, StoredCommandsGoFirstAfterAnOpen) {
  const auto key = unique_key("stored");
  put_rows(key, {{0, 10, "t"}});
  const LogCmd a = command("id-a", 0, 100, server.url("/a"));
  const LogCmd b = command("id-b", 0, 100, server.url("/b"));
  put_command(key, a);
  put_command(key, b);
  auto db = open(key);
  EXPECT_FALSE(db->take_log_cmd_receiver()) << "the reporter has it";
  // This command arrives after the open, while id-a and id-b were already in the table, so it has
  // to wait behind both.
  ASSERT_TRUE(db->send_log_cmd(command("id-c", 0, 100, server.url("/c"))));
  ASSERT_TRUE(db->wait_until_reported(3, kWait));
  const auto got = uploads();
  ASSERT_EQ(got.size(), 3u);
  // A set is compared because the order between the two stored commands is left open. What counts
  // is that both come before /c.
  EXPECT_EQ((std::set<std::string>{got[0].path, got[1].path}), (std::set<std::string>{"/a", "/b"}));
  EXPECT_EQ(got[2].path, "/c");
  // The text is spelled out here because the first test builds its expected records with debug()
  // itself and would not notice a change of its format.
  EXPECT_EQ(
      a.debug(),
      "LogCmd { log_id: \"id-a\", start_time: 0, end_time: 100, platform: \"Linux\", uri: \"" +
          server.url("/a") +
          "\", user_id: \"user 1\", sdk_ver: \"0.17.1\", device_id: \"dev-1\", "
          "device_info: \"a|b|c\" }");
}

// A process that ended during an export left a partial folder: the next open
// exports the window again and uploads the whole of it.
TEST_F(LogUploadTest, AnInterruptedExportIsDoneAgain) {
  const auto key = unique_key("interrupted");
  put_rows(key, {{0, 10, "t0"}, {1, 20, "t1"}});
  put_command(key, command("cmd", 0, 100, server.url("/up")));
  // The suffix marks an export still under way; a finished folder bears the bare log_id and would
  // be uploaded as found.
  const fs::path partial = tmp(key) / "cmd.part~";
  fs::create_directories(partial);
  // Both files have names that would be valid in a finished folder, so only the folder's suffix
  // keeps them from being sent.
  std::ofstream(partial / "0.gz") << "half a file";
  std::ofstream(partial / "1.gz") << "junk";
  auto db = open(key);
  ASSERT_TRUE(db->wait_until_reported(1, kWait));
  const auto got = uploads();
  ASSERT_EQ(got.size(), 1u);
  // One upload with both rows shows that the window was read anew and that neither leftover file
  // survived, not even 1.gz, which the new export has no need to overwrite.
  EXPECT_EQ(got[0].text, line(10, "t0", "{}") + line(20, "t1", "{}"));
  EXPECT_TRUE(fs::is_empty(tmp(key)));
  EXPECT_EQ(stored_commands(key), std::vector<std::string>{});
}

// A row that cannot be stored does not stop the upload in this process;
// the row it never got cannot be deleted either, and both are recorded.
TEST_F(LogUploadTest, ACommandThatCannotBeStoredIsStillUploaded) {
  const auto key = unique_key("unstored");
  put_rows(key, {{0, 10, "t"}});
  auto db = open(key);
  // Renaming the table through a second connection makes each statement on log_cmd fail, while the
  // log rows stay readable for the export.
  connect(key).execute_batch("ALTER TABLE log_cmd RENAME TO log_cmd_gone;").value();
  // The command goes through the logger because its handling includes storing the command, and
  // that is the step meant to fail here.
  Logger logger("sess", db);
  logger.handle_recv_log_cmd_msg(command("cmd", 0, 100, server.url("/up")));
  ASSERT_TRUE(db->wait_until_reported(1, kWait));
  const auto got = uploads();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, line(10, "t", "{}"));
  EXPECT_TRUE(eventually([&] { return has_record("log_db -> Error: DatabaseIOError(\""); }));
  EXPECT_TRUE(has_record("log_db -> delete log_cmd line error: "));
  EXPECT_FALSE(has_record("log_db -> insert log cmd done!"));
}

// Writes to regular files fail once they pass `bytes` (as on a full disk)
// while it lives.
class FileSizeLimit {
 public:
  // The limit and the signal's handling belong to the whole process, so the threads of the log
  // database are under them too.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // By default SIGXFSZ ends the process. Once it is ignored, a write past the limit returns an
    // error, which the code under test can then handle.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, since an unprivileged
    // process could not raise it again afterwards.
    const rlimit limit{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is put back before the signal's handler; the other way round, a write in between
  // could still kill the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  // A copy would restore the old state a second time, possibly while the first object still needs
  // the limit.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// An export that fails leaves no command folder and keeps the row; the next
// open (here: a copy of the database and of "tmp" under another key) exports
// the window again and uploads all of it.
TEST_F(LogUploadTest, AFailedExportKeepsTheCommandForTheNextOpen) {
  // Contents that gzip cannot shrink much: the files outgrow the size limit.
  std::mt19937 random(7);
  std::vector<Row> rows;
  std::string whole;
  for (int i = 0; i < 3; ++i) {
    std::string content(512 * 1024, ' ');
    // The 64 characters from '0' to 'o' carry 6 bits each, so 512 KiB pack into about 384 KiB at
    // best, well over the 256 KiB limit. The range holds no quote, comma or line break, so the
    // content needs no CSV quoting.
    for (char& c : content) c = static_cast<char>('0' + random() % 64);
    rows.push_back({i, 10 + i, "t" + std::to_string(i), content});
    whole += line(10 + i, "t" + std::to_string(i), content);
  }
  struct Case {
    const char* name;
    std::string record;  // of the failure
  };
  const Case cases[] = {
      {"rows-unreadable", "log_db -> cannot load logs from db: "},
      {"folder-unmade", "log_db -> create log tmp_dir failed: "},
      {"gzip-fails", "log_db -> cannot write the log files: "},
  };
  // The server is shared by all cases, so this counts the uploads expected from it so far.
  std::size_t uploaded = 0;
  for (const auto& c : cases) {
    const std::string name = c.name;
    const auto key = unique_key(name);
    put_rows(key, rows);
    auto db = open(key);
    const auto cmd = command("cmd", 0, 100, server.url("/" + name));
    put_command(key, cmd);
    {
      // Being optional, the limit is set in just one case. It starts after the rows are stored and
      // ends with this block, because both the rows and the copy made below are larger than it
      // allows.
      std::optional<FileSizeLimit> limit;
      if (name == "rows-unreadable") {
        connect(key).execute_batch("ALTER TABLE vllog RENAME TO vllog_gone;").value();
      } else if (name == "folder-unmade") {
        // A link to nowhere: "tmp" cannot be made, nor anything in it.
        fs::create_symlink(dir.path() / "nowhere", tmp(key));
      } else {
        limit.emplace(256 * 1024);
      }
      ASSERT_TRUE(db->send_log_cmd(cmd));
      // A failed export counts as reported too, so this wait ends without any upload.
      ASSERT_TRUE(db->wait_until_reported(1, kWait)) << name;
    }
    // The obstacle is cleared before the copy is made; otherwise the next open would meet the same
    // failure.
    if (name == "rows-unreadable") {
      connect(key).execute_batch("ALTER TABLE vllog_gone RENAME TO vllog;").value();
    } else if (name == "folder-unmade") {
      // This removes the link itself, not what it points to.
      fs::remove(tmp(key));
    }
    EXPECT_TRUE(has_record(c.record)) << name;
    EXPECT_EQ(server.requests().size(), uploaded) << name;
    EXPECT_EQ(stored_commands(key), std::vector<std::string>{"cmd"}) << name;
    EXPECT_TRUE(!fs::exists(tmp(key)) || fs::is_empty(tmp(key))) << name;

    const auto next = key + "-next";
    fs::create_directories(dir.path() / next);
    // VACUUM INTO writes a consistent copy even though the first log database is still open. The
    // folder for it has to exist already.
    connect(key).execute("VACUUM INTO ?1", db_file(next).string()).value();
    if (fs::exists(tmp(key))) fs::copy(tmp(key), tmp(next), fs::copy_options::recursive);
    auto reopened = open(next);
    ASSERT_TRUE(reopened->wait_until_reported(1, kWait)) << name;
    const auto got = uploads();
    // The count goes up only here, once the second open has uploaded, so the check of the next
    // case starts from the right number.
    ASSERT_EQ(got.size(), ++uploaded) << name;
    EXPECT_EQ(got.back().path, "/" + name);
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of about 1.5 MB.
    EXPECT_TRUE(got.back().text == whole) << name;
    EXPECT_EQ(stored_commands(next), std::vector<std::string>{}) << name;
  }
}

}  // namespace
}  // namespace vlim::logging::upload_test
