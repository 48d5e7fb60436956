// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/driver/pulse/PulseContext.h"

#include <cstdint>
#include <cstring>

namespace hibarune {

namespace {

// The desktop's name for the program: the desktop entry, the icon and the stream carry the same id,
// so volume controls show the stream under the program's name and icon.
constexpr const char* ApplicationId = "org.hibarune.Hibarune";

}  // namespace

pa_proplist* IdentityProperties(const TPulseFunctions& lib, bool stream) {
  pa_proplist* properties = lib.pa_proplist_new();
  if (!properties) return nullptr;
  lib.pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Hibarune");
  lib.pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, ApplicationId);
  lib.pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, ApplicationId);
  if (stream) {
    lib.pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "Hibarune capture");
    // A recorder: desktops group such streams with other sound production tools.
    lib.pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "production");
  }
  return properties;
}

pa_context* NewContext(const TPulseFunctions& lib, pa_threaded_mainloop* loop) {
  pa_proplist* properties = IdentityProperties(lib, false);
  if (!properties) return nullptr;
  pa_context* context =
      lib.pa_context_new_with_proplist(lib.pa_threaded_mainloop_get_api(loop), "Hibarune", properties);
  lib.pa_proplist_free(properties);
  return context;
}

void DropContext(const TPulseFunctions& lib, pa_context* context) {
  lib.pa_context_set_state_callback(context, nullptr, nullptr);
  lib.pa_context_set_subscribe_callback(context, nullptr, nullptr);
  lib.pa_context_disconnect(context);
  lib.pa_context_unref(context);
}

timeval MillisecondsFromNow(int milliseconds) {
  timeval at;
  gettimeofday(&at, nullptr);
  const std::int64_t usec = std::int64_t{at.tv_usec} + std::int64_t{milliseconds} * 1000;
  at.tv_sec += static_cast<decltype(at.tv_sec)>(usec / 1000000);
  at.tv_usec = static_cast<decltype(at.tv_usec)>(usec % 1000000);
  return at;
}

bool TDefaultSourceQuery::Ask(pa_context* context) {
  TPending& pending = pending_.emplace_back(TPending{this, {}});
  pa_operation* op = lib_.pa_context_get_server_info(context, &TDefaultSourceQuery::ServerInfo, &pending);
  if (!op) {
    pending_.pop_back();
    return false;
  }
  lib_.pa_operation_unref(op);
  return true;
}

void TDefaultSourceQuery::ServerInfo(pa_context* context, const pa_server_info* info, void* data) {
  auto* pending = static_cast<TPending*>(data);
  TDefaultSourceQuery* self = pending->Query;
  if (info && info->default_source_name) pending->Source.Name = info->default_source_name;
  if (info && info->server_name && std::strstr(info->server_name, "PipeWire")) pending->Source.PipeWire = true;
  if (pending->Source.Name.empty()) return self->Answer(pending);
  pa_operation* op = self->lib_.pa_context_get_source_info_by_name(context, pending->Source.Name.c_str(),
                                                                   &TDefaultSourceQuery::SourceInfo, pending);
  if (!op) return self->Answer(pending);
  self->lib_.pa_operation_unref(op);
}

// Called with the source (eol 0), then once more at the end of the list (eol 1), or only with an error
// (eol < 0: no such source).
void TDefaultSourceQuery::SourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* pending = static_cast<TPending*>(data);
  if (info && eol == 0) pending->Source.Exists = true;
  if (eol != 0) pending->Query->Answer(pending);
}

void TDefaultSourceQuery::Answer(TPending* pending) {
  const TDefaultSource source = std::move(pending->Source);
  for (auto at = pending_.begin(); at != pending_.end(); ++at) {
    if (&*at != pending) continue;
    pending_.erase(at);
    break;
  }
  answered_(source);
}

}  // namespace hibarune
