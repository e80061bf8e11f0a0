/*
 * Runs downloads against the in-process server, either until the result is there or in the
 * background, raced against a value that can end them early. Each run takes a context built from
 * the fixture's members at that moment, so a test changes a member such as http_timeout before it
 * starts the run. Reported percentages go into a state that the callback and the ProgressLog share
 * under a mutex. The remaining helpers turn received requests, plans and open descriptors into
 * lists that a test compares.
 */
#include "tests/download/download_fixture.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/asio/deferred.hpp>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/platform/race.h"
#include "engine/src/status/status_manager.h"

namespace vlim::testing {

using namespace std::chrono_literals;

DownloadProgress ProgressLog::function() {
  // The callback holds its own reference to the state, so a report that comes after the
  // ProgressLog is gone still has a place to go.
  return [state = state_](std::uint8_t percent) {
    std::lock_guard lock(state->mu);
    state->values.push_back(percent);
    state->cv.notify_all();
  };
}

std::vector<int> ProgressLog::values() {
  std::lock_guard lock(state_->mu);
  // Returns a copy made under the lock: the caller can walk it while the download still appends.
  return state_->values;
}

bool ProgressLog::wait_for(int percent) {
  // Looks at the newest value alone: after 10 and 60 a wait for 50 returns at once. The empty
  // check comes first because back() needs an element.
  std::unique_lock lock(state_->mu);
  // No deadline of its own: on a loaded machine a sanitized 64 MiB transfer
  // can take minutes, and a download that never gets there is ended by the
  // test's time-out.
  state_->cv.wait(lock,
                  [&] { return !state_->values.empty() && state_->values.back() >= percent; });
  return true;
}

DownloadTest::DownloadTest() {
  engine = std::make_shared<EngineContext>(records.logger(), SupportedMessageTypes{});
  config->file_path = (dir.path() / "file").native();
  config->builder_param.platform = Platform::Linux;
  // Needs the engine made above, since the coroutine takes its lock; rt is a member and already
  // built here.
  set_status(ConnectionStatus::connected());
}

// The runtime's threads stop before the pool goes: a download's coroutine
// hands work to the pool from them, and its wake-up of a pool thread may
// still be on its way out when the work it handed over has already ended.
DownloadTest::~DownloadTest() {
  rt.stop();
}

DownloadContext DownloadTest::context() {
  DownloadContext ctx;
  ctx.engine = engine;
  ctx.config = config;
  // A plain pointer into the fixture, while engine, config and queries are shared: no download may
  // outlive the pool.
  ctx.blocking = &pool;
  ctx.queries = queries;
  ctx.http_timeout = http_timeout;
  return ctx;
}

namespace {

asio::awaitable<void> store_status(std::shared_ptr<EngineContext> engine, ConnectionStatus status) {
  auto guard = co_await engine->status_manager().connection_status().lock();
  *guard = status;
}

}  // namespace

void DownloadTest::set_status(ConnectionStatus status) {
  rt.run(store_status(engine, status));
}

void DownloadTest::serve_file(
    std::string file, std::function<void(const test::HttpRequestRecord&, test::HttpReply&)> tweak) {
  server.handle(
      [file = std::move(file), tweak = std::move(tweak)](const test::HttpRequestRecord& request) {
        auto reply = test::range_reply(file, request);
        // Called on the finished range reply, so a tweak changes only what its test is about.
        // Whatever it captures by reference must live as long as requests can arrive.
        if (tweak) tweak(request, reply);
        return reply;
      });
}

Result<void> DownloadTest::download(const std::string& url, const std::filesystem::path& local_path,
                                    const std::string& unique_id, ProgressLog* progress) {
  return rt.run(DownloadUtils::download_file(context(), url, local_path, unique_id, owner,
                                             progress ? progress->function() : DownloadProgress{}));
}

namespace {

asio::awaitable<std::optional<Result<void>>> pausable(asio::awaitable<Result<void>> download,
                                                      OneShotReceiver<int> pause) {
  // The deferred token only packages the receive; it starts when the race awaits it. The receiver
  // is a by-value parameter, so it lives in the coroutine's frame until the race is over.
  auto paused = pause.async_receive(asio::deferred);
  auto raced = co_await race(std::move(download), std::move(paused));
  if (raced.first == 0 && raced.a) co_return *raced.a;
  co_return std::nullopt;
}

}  // namespace

DownloadTest::Pausable DownloadTest::start_pausable(const std::string& url,
                                                    const std::filesystem::path& local_path,
                                                    const std::string& unique_id,
                                                    ProgressLog& progress) {
  // The receiving end goes into the coroutine and the sending end to the test, which ends the race
  // with one send.
  auto [tx, rx] = make_one_shot<int>();
  auto download = DownloadUtils::download_file(context(), url, local_path, unique_id, owner,
                                               progress.function());
  auto done = rt.start(pausable(std::move(download), std::move(rx)));
  return {std::move(done), std::move(tx)};
}

std::vector<std::string> DownloadTest::new_ranges() {
  // One snapshot serves both the loop and the new mark, so a request that arrives meanwhile is
  // left for the next call. Calling this and dropping the result skips what came before.
  const auto requests = server.requests();
  std::vector<std::string> out;
  for (std::size_t i = seen_requests_; i < requests.size(); ++i) {
    out.push_back(requests[i].header("Range").value_or(""));
  }
  seen_requests_ = requests.size();
  return out;
}

std::vector<std::string> part_ranges(const DownloadFileInfo& plan) {
  std::vector<std::string> out;
  for (const auto& c : plan.chunk_info_vec) {
    // A finished part is left out, as its range would start past its end. For bytes 5 to 9 with 4
    // held, the result is "bytes=9-9"; with 5 held it would be "bytes=10-9".
    if (c.downloaded_size < c.size) {
      out.push_back("bytes=" + std::to_string(c.range_start + c.downloaded_size) + "-" +
                    std::to_string(c.range_end));
    }
  }
  return out;
}

bool rising(const std::vector<int>& values) {
  for (std::size_t i = 1; i < values.size(); ++i) {
    // Strict: 10, 10 is not rising. An empty list or a single value is.
    if (values[i] <= values[i - 1]) return false;
  }
  return true;
}

std::vector<std::string> DownloadTest::ranges_to(const std::string& target) {
  std::vector<std::string> out;
  for (const auto& request : server.requests()) {
    if (request.target == target) out.push_back(request.header("Range").value_or(""));
  }
  return out;
}

std::vector<std::string> open_files_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The descriptor links name resolved paths, so the folder is resolved too. The closing slash
  // keeps a sibling such as "/a/bc" from matching "/a/b".
  const auto prefix = std::filesystem::canonical(folder, ec).native() + "/";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec).native();
    // A descriptor closed since it was listed, such as the one of the listing itself, fails to
    // resolve and is skipped.
    if (!link_ec && target.starts_with(prefix)) names.push_back(target.substr(prefix.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vlim::testing
