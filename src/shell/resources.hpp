#pragma once

// The objects pages made through the framework commands (images, menus and their items, tray
// icons), kept under numeric ids that are handed to the page. An id is never used twice, so a
// closed id stays unknown. Each resource belongs to the web view whose page made it and is
// dropped when that web view goes away. Main thread only.
//
// Uses: the application core owns one table; the framework command families add, look up and
// close their resources through it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "shell/app_config.hpp"

namespace mirvak::shell {

using ResourceId = std::uint32_t;

class Resource {
 public:
  virtual ~Resource() = default;
  // What the resource is, for error texts: "image", "menu", "menu item", "tray icon".
  virtual std::string_view kind() const = 0;
  // The page's handle is gone (closed, or its web view went away). A resource that shows
  // something of its own (a tray icon) takes it away here; the others need do nothing.
  virtual void closed() {}
};

// An image a page made or decoded.
class ImageResource final : public Resource {
 public:
  static constexpr std::string_view kKind = "image";
  explicit ImageResource(Image image) : image(std::move(image)) {}
  std::string_view kind() const override { return kKind; }
  Image image;
};

class ResourceTable {
 public:
  ResourceTable() = default;
  ResourceTable(const ResourceTable&) = delete;
  ResourceTable& operator=(const ResourceTable&) = delete;

  ResourceId add(std::string owner_label, std::shared_ptr<Resource> resource);

  // The resource of that id and kind. Throws Error "resource {rid} not found" for an id that is
  // unknown or closed, and "resource {rid} is not a(n) {kind}" for one of another kind.
  // T names its kind in a static kKind.
  template <typename T>
  std::shared_ptr<T> get(ResourceId rid) const {
    auto found = std::dynamic_pointer_cast<T>(find(rid));
    if (!found) throw wrong_kind(rid, T::kKind);
    return found;
  }
  // Any kind.
  std::shared_ptr<Resource> find(ResourceId rid) const;
  // Every open resource of that kind with its id, in id order.
  template <typename T>
  std::vector<std::pair<ResourceId, std::shared_ptr<T>>> all() const {
    std::vector<std::pair<ResourceId, std::shared_ptr<T>>> out;
    for (const auto& [rid, entry] : entries_)
      if (auto r = std::dynamic_pointer_cast<T>(entry.resource)) out.emplace_back(rid, std::move(r));
    return out;
  }

  // Throws the not-found error for an unknown or closed id.
  void close(ResourceId rid);
  // Every resource of that web view.
  void drop_owned_by(std::string_view owner_label);

 private:
  struct Entry {
    std::string owner;
    std::shared_ptr<Resource> resource;
  };
  core::Error wrong_kind(ResourceId rid, std::string_view kind) const;

  std::map<ResourceId, Entry> entries_;
  ResourceId next_ = 1;
};

}  // namespace mirvak::shell
