#pragma once
// The backend's summary of an export or import of its data, table by table.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/models/json/record.hpp"

namespace velmora::shell {

struct MultiTableResult {
  std::string file_path;
  std::int64_t total_tables = 0;
  std::int64_t processed_tables = 0;
  std::int64_t total_records = 0;
  std::string processing_time;                     // worded by the backend
  std::optional<std::vector<std::string>> errors;  // none stays apart from []
};

namespace json {
VELMORA_RECORD(MultiTableResult, field<&T::file_path>("file_path"), field<&T::total_tables>("total_tables"),
               field<&T::processed_tables>("processed_tables"), field<&T::total_records>("total_records"),
               field<&T::processing_time>("processing_time"), opt<&T::errors>("errors"))
}  // namespace json

}  // namespace velmora::shell
