// check_for_updates through the dispatcher.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "commands/command.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "troubleshoot/pipeline.h"
#include "update_checker/client.h"

using namespace stemcard;
using namespace stemcard::testing;

// The log directory and pipeline are static and the pipeline is never deleted, so they stay valid
// as the process pipeline after the test returns.
TEST(CheckForUpdatesCommand, RunsOffTheCallingThreadLogsTheActionAndAnswersFailuresUnchanged) {
  static TempDir log_dir;
  static LogPipeline* pipeline = new LogPipeline(build_log_pipeline(log_dir.path(), nullptr));
  set_process_pipeline(*pipeline);
  pipeline->filter->reload("debug");

  TestPki pki = make_test_pki();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler blocks until released, so no reply can arrive before the test has seen that
  // dispatch returned without an answer.
  LoopbackHttpsServer server(pki, [released](const HttpRequest&, TlsConnection& c) {
    released.wait();
    c.send("HTTP/1.1 503\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  update::install_update_client_for_testing(update::UpdateClient::for_testing(server.base_url(), pki.ca_pem));

  FakeShell shell;
  auto r = std::make_shared<PromiseReply>();
  auto answer = r->promise.get_future();
  ASSERT_TRUE(dispatch_command(CommandRequest{"check_for_updates", Json::object(), r, "main"}, &shell));
  // The dispatcher returned while the server still holds the answer back.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Only now may the server answer 503, without a phrase, so the phrase in the failure text is
  // filled in by the client.
  release.set_value();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [ok, text] = answer.get();
  EXPECT_FALSE(ok);
  // The failure reaches the caller as a JSON string equal to the client's error text.
  EXPECT_EQ(Json::parse(text),
            fmt::format("HTTP status server error (503 Service Unavailable) for url ({}/api/versions)", server.base_url()));

  auto lines = pipeline->state.buffer->lines();
  // Exactly one action line is logged for the command, with its name as the action field.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[INFO] ui::action check_for_updates action=\"check_for_updates\""), 1)
      << fmt::format("{}", fmt::join(lines, "\n"));
}
