#include "txn/engine/image_path.h"

#include "txn/engine/path_compare.h"

namespace txn::engine {

std::optional<ImagePath> split_image_path(std::u16string_view text) {
  ImagePath image{false, text};
  if (text.size() >= 2 && text.front() == u'"' && text.back() == u'"') {
    image = ImagePath{true, text.substr(1, text.size() - 2)};
  }
  if (image.path.find(u'"') != std::u16string_view::npos) return std::nullopt;
  return image;
}

bool same_image_path(std::u16string_view a, std::u16string_view b) {
  const auto first = split_image_path(a);
  const auto second = split_image_path(b);
  return first && second && first->quoted == second->quoted && same_path(first->path, second->path);
}

}  // namespace txn::engine
