#include "store/records.h"

#include "base/text.h"
#include "store/names.h"

namespace kest::store {

std::string TombstoneJson(const Tombstone& t) {
  OrderedJson j = OrderedJson::object();
  j["sid"] = t.sid;
  j["action"] = t.action;
  j["byDevice"] = t.by_device;
  j["ts"] = t.ts;
  return WriteJson(j, JsonStyle::kCompact);
}

Result<Tombstone> ParseTombstone(std::string_view text, std::string_view what) {
  KEST_ASSIGN(Json j, ParseJsonObject(text, what));
  Tombstone t;
  long long ts = 0;
  KEST_TRY(ReadString(j, "sid", t.sid));
  KEST_TRY(ReadString(j, "action", t.action));
  KEST_TRY(ReadString(j, "byDevice", t.by_device));
  KEST_TRY(ReadInt(j, "ts", ts));
  t.ts = ts;
  return t;
}

bool IsHiddenAction(std::string_view action) { return action == "archived" || action == "deleted"; }

std::set<std::string> HiddenSids(const std::vector<std::string>& names,
                                 const std::function<std::string(const std::string&)>& lookup) {
  std::set<std::string> out;
  for (const auto& name : names) {
    if (!IsTopLevel(name) || !EndsWith(name, kTombstoneExt)) continue;
    std::string sid = name.substr(0, name.size() - kTombstoneExt.size());
    if (!ValidElement(sid)) continue;
    if (IsHiddenAction(lookup(name))) out.insert(std::move(sid));
  }
  return out;
}

OrderedJson ThreadMetaJson(const ThreadMeta& m) {
  OrderedJson j = OrderedJson::object();
  j["sid"] = m.sid;
  j["customTitle"] = m.custom_title;
  j["aiTitle"] = m.ai_title;
  j["source"] = m.source;
  j["cwd"] = m.cwd;
  j["updatedAt"] = m.updated_at;
  return j;
}

std::string WriteThreadMeta(const ThreadMeta& m) {
  return WriteJson(ThreadMetaJson(m), JsonStyle::kCompact);
}

Result<ThreadMeta> ThreadMetaFromJson(const Json& j) {
  if (!j.is_object()) return Err("thread metadata: not a JSON object");
  ThreadMeta m;
  KEST_TRY(ReadString(j, "sid", m.sid));
  KEST_TRY(ReadString(j, "customTitle", m.custom_title));
  KEST_TRY(ReadString(j, "aiTitle", m.ai_title));
  KEST_TRY(ReadString(j, "source", m.source));
  KEST_TRY(ReadString(j, "cwd", m.cwd));
  KEST_TRY(ReadString(j, "updatedAt", m.updated_at));
  return m;
}

}  // namespace kest::store
