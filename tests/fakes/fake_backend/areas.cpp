#include "fake_backend.hpp"

namespace fake_backend {

// One line per area; the order is the order of matching.
void install_areas(FakeBackend& fb) {
  install_kb_program(fb);
  install_sse(fb);
  install_publish_stream(fb);
  install_user_state(fb);
  install_answer_files(fb);
}

}  // namespace fake_backend
