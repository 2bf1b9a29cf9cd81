// A start that fails, through the one supervisor of both services: logged
// under the service's label and announced by the service's own error event.
#include <sys/stat.h>

#include "harness.hpp"

using namespace velmora;
using namespace velmora::test;

TEST(ServiceStart, AFailedStartIsLoggedAndAnnouncedByTheServicesOwnEvent) {
  struct Case {
    const char* what;
    int component;
    const char* program;  // the content of the installed program file
    const char* label;
    const char* text;  // how the message begins
    const char* event;
    bool backend_failed;
  } cases[] = {
      {"backend, not a program", shell::kBackend, "not a program\n", "服务启动失败",
       "启动 velmora_server 失败: ", "daemon:error", true},
      {"kb, not a program", shell::kKnowledgeBase, "not a program\n", "知识库服务启动失败",
       "启动 velmora_kb 失败: ", "kb:error", false},
      // The service has no report of its own for a missing program: it is
      // reported as any failed start.
      {"kb, its interpreter missing", shell::kKnowledgeBase, "#!/nonexistent/interpreter\n", "知识库服务启动失败",
       "启动 velmora_kb 失败: ", "kb:error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    Shell sh;
    std::string program = *shell::sidecar_file_name(c.component);
    std::filesystem::create_directories(std::filesystem::path(program).parent_path());
    write_text(program, c.program);
    ::chmod(program.c_str(), 0755);
    ASSERT_TRUE(shell::record_installed_version(std::string(shell::sidecar_name(c.component)), "v999.0.0"));

    testing::internal::CaptureStderr();
    if (c.component == shell::kBackend) shell::start_backend(sh.app, program);
    else shell::start_kb(sh.app);
    std::string log = testing::internal::GetCapturedStderr();

    auto ev = sh.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, c.event);
    std::string message = ev[0].second.value("message", "");
    EXPECT_EQ(message.rfind(c.text, 0), 0u) << message;
    EXPECT_NE(log.find(std::string(c.label) + ": " + message + "\n"), std::string::npos) << log;
    auto status = sh.state().backend_status.get();
    EXPECT_EQ(status.kind,
              c.backend_failed ? shell::ServiceStatus::Kind::Failed : shell::ServiceStatus::Kind::Starting);
    if (c.backend_failed) {
      EXPECT_EQ(status.reason, message);
    }
    EXPECT_FALSE(sh.state().backend_process.get());
    EXPECT_FALSE(sh.state().kb_process.get());
  }
}
