/*
 * Turns the parsed counter configuration into records, from the outer list of paths down to the
 * individual counter names. Each reader fills its output in place and hands back the first failure
 * as an error, with nullptr meaning success.
 */
#include "model/perf_counter_config.h"

#include "json/reader.h"

namespace vmwp::model {

vmwp::Error ReadJson(const boost::json::value& v, Path& out) {
  // A JSON null counts as success and leaves `out` exactly as the caller passed it, so stale
  // values survive unless the caller starts with a fresh record.
  if (v.is_null()) return nullptr;
  json::ObjectReader r(v, "model.Path");
  if (r.object() == nullptr) return json::TypeError(v, "model.Path");
  r.Field("object", out.Object)
      .Field("counter", out.Counter)
      .Field("instance", out.Instance)
      .Field("datatype", out.Datatype);
  return r.error();
}

vmwp::Error ReadJson(const boost::json::value& v, PerformancePaths& out) {
  if (v.is_null()) return nullptr;
  json::ObjectReader r(v, "model.PerformancePaths");
  if (r.object() == nullptr) return json::TypeError(v, "model.PerformancePaths");
  r.Field("type", out.Type).Field("path", out.Path);
  return r.error();
}

vmwp::Error ReadJson(const boost::json::value& v, PerformanceCounterConfig& out) {
  if (v.is_null()) return nullptr;
  json::ObjectReader r(v, "model.PerformanceCounterConfig");
  if (r.object() == nullptr) return json::TypeError(v, "model.PerformanceCounterConfig");
  r.Field("performancePaths", out.PerformancePaths);
  return r.error();
}

}  // namespace vmwp::model
