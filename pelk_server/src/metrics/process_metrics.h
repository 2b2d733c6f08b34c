#pragma once
// The process's own figures in the Prometheus text format, read from /proc at each scrape:
// CPU seconds, resident memory, open and allowed descriptors, start time, and pelk_build_info
// with the version. Figures that cannot be read are left out.

#include <string>

namespace pelk::metrics {

std::string render_process_metrics();

}  // namespace pelk::metrics
