/*
 * Splits a service image path into its quoting, its verbatim prefix and the path itself; two image
 * paths are equal only when both forms agree and same_path matches.
 */
#include "txn/engine/image_path.h"

#include "txn/engine/path_compare.h"

namespace txn::engine {

std::optional<ImagePath> split_image_path(std::u16string_view text) {
  ImagePath image{.path = text};
  // Requiring at least two units keeps a lone '"' from being both quotes; it stays in the path and
  // the check below refuses it.
  if (text.size() >= 2 && text.front() == u'"' && text.back() == u'"') {
    image.quoted = true;
    image.path = text.substr(1, text.size() - 2);
  }
  if (image.path.find(u'"') != std::u16string_view::npos) return std::nullopt;
  image.verbatim = image.path.starts_with(u"\\\\?\\") || image.path.starts_with(u"\\??\\");
  return image;
}

bool same_image_path(std::u16string_view a, std::u16string_view b) {
  const auto first = split_image_path(a);
  const auto second = split_image_path(b);
  return first && second && first->quoted == second->quoted &&
         first->verbatim == second->verbatim && same_path(first->path, second->path);
}

}  // namespace txn::engine
