/*
 * Keeps each resource in an id-ordered map together with the label of the web view that owns it.
 * Ids come from a counter that starts at 1 and only goes up, so a closed id is never handed out
 * again. Lookups and closes of an unknown id throw the same not-found error. Closing takes entries
 * out of the map before their `closed()` hooks run.
 */
#include "shell/resources.hpp"

#include <vector>

namespace mirvak::shell {

using core::Error;

namespace {

Error not_found(ResourceId rid) { return Error("resource " + std::to_string(rid) + " not found"); }

}  // namespace

ResourceId ResourceTable::add(std::string owner_label, std::shared_ptr<Resource> resource) {
  const ResourceId rid = next_++;
  entries_.emplace(rid, Entry{std::move(owner_label), std::move(resource)});
  return rid;
}

std::shared_ptr<Resource> ResourceTable::find(ResourceId rid) const {
  auto it = entries_.find(rid);
  if (it == entries_.end()) throw not_found(rid);
  return it->second.resource;
}

Error ResourceTable::wrong_kind(ResourceId rid, std::string_view kind) const {
  // Picks the article from the kind's first letter: "image" gives "is not an image", while "menu"
  // and "tray icon" take "a".
  const bool vowel = !kind.empty() && std::string_view("aeiou").find(kind.front()) != std::string_view::npos;
  return Error("resource " + std::to_string(rid) + " is not " + (vowel ? "an " : "a ") + std::string(kind));
}

void ResourceTable::close(ResourceId rid) {
  auto it = entries_.find(rid);
  if (it == entries_.end()) throw not_found(rid);
  auto resource = std::move(it->second.resource);
  entries_.erase(it);
  // Out of the table first: what closed() does may use the table.
  resource->closed();
}

void ResourceTable::drop_owned_by(std::string_view owner_label) {
  // Resources are gathered first and closed only after the loop, so a `closed()` hook that touches
  // the table cannot break the iteration over `entries_`.
  std::vector<std::shared_ptr<Resource>> dropped;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.owner == owner_label) {
      dropped.push_back(std::move(it->second.resource));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& r : dropped) r->closed();
}

}  // namespace mirvak::shell
