// Device identity, project markers, ids and the assistant's per-folder directory names.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "paths/paths.h"

namespace kest::identity {

// device.json in the home: the computer's stable id and display name.
struct Device {
  std::string device_id;
  std::string name;
};

// ".kest/project.json" inside a linked folder, so the project id survives re-linking.
struct Project {
  std::string schema;
  std::string project_id;
  std::string name;
  std::string tenant;
  std::string created;
  Json sync = Json::object();  // arbitrary JSON, written only when not empty
};

inline constexpr char kProjectSchema[] = "kest.project/v0";

// A missing device.json is an empty record, not an error.
Result<Device> LoadDevice(const paths::Layout& at);
// Loads the record, gives it an id on first use and records a non-empty name; writes only when
// something changed.
Result<Device> EnsureDevice(const paths::Layout& at, const std::string& name);

// A random version 4 UUID in lower case.
std::string NewID();

// The assistant's directory name for chats started in this folder.
std::string EncodeCWD(std::string_view abs_path);

// The path in Unicode NFC; folder paths are compared in this form.
std::string NormPath(std::string_view path);

std::string ProjectFilePath(const std::string& folder);
Status WriteProject(const std::string& folder, const Project& marker);
Result<Project> LoadProject(const std::string& folder);

std::string DeviceJson(const Device& d);
std::string ProjectJson(const Project& p);

}  // namespace kest::identity
