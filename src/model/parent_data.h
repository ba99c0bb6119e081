#pragma once
// The envelope of every resource message: "isVCenter" followed by the members of the carried
// record at the same level. The carried record provides WriteJsonMembers.
#include "json/writer.h"

namespace vmwp::model {

template <class T>
struct parentData {
  bool IsVCenter = false;  // the host was reached through a vCenter connection
  T Data;
};

template <class T>
void WriteJson(json::Writer& w, const parentData<T>& v) {
  w.BeginObject();
  w.Field("isVCenter", v.IsVCenter);
  w.Embed(v.Data);
  w.EndObject();
}

}  // namespace vmwp::model
