#include "task-transfer/companion/html_images.h"

#include <algorithm>
#include <optional>
#include <span>

#include "task-transfer/companion/discovery.h"
#include "task-transfer/protocol/base64.h"

namespace orvel::transfer_companion {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_alpha(c) || is_digit(c) || c == ':' || c == '-'; }
bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// The first occurrence of `needle` at or after `from`, ASCII case ignored.
std::size_t ifind(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (ascii_iequals(text.substr(i, needle.size()), needle)) return i;
  }
  return npos;
}

std::size_t skip_space(std::string_view text, std::size_t i, std::size_t end) {
  while (i < end && is_space(text[i])) ++i;
  return i;
}

// The tag's closing ">" from `i` on, passing over values quoted after "=".
std::size_t find_tag_end(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const char c = text[i];
    if (c == '>') return i;
    if (c == '=') {
      const std::size_t j = skip_space(text, i + 1, text.size());
      if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
        const std::size_t close = text.find(text[j], j + 1);
        if (close == npos) return npos;
        i = close + 1;
        continue;
      }
      i = j;
      continue;
    }
    ++i;
  }
  return npos;
}

struct Span {
  std::size_t start = 0;
  std::size_t size = 0;
};

// The value of the first "src" attribute that has one, between the tag's name
// and its ">".
std::optional<Span> find_src(std::string_view text, std::size_t i, std::size_t end) {
  while (i < end) {
    while (i < end && (is_space(text[i]) || text[i] == '/')) ++i;
    if (i >= end) break;
    const std::size_t name_start = i;
    while (i < end && !is_space(text[i]) && text[i] != '/' && text[i] != '=' && text[i] != '>') ++i;
    const std::string_view name = text.substr(name_start, i - name_start);
    std::size_t j = skip_space(text, i, end);
    if (j >= end || text[j] != '=') {
      if (i == name_start) ++i;
      continue;
    }
    j = skip_space(text, j + 1, end);
    Span value;
    if (j < end && (text[j] == '"' || text[j] == '\'')) {
      const std::size_t close = text.find(text[j], j + 1);
      value = {j + 1, close - j - 1};
      i = close + 1;
    } else {
      const std::size_t start = j;
      while (j < end && !is_space(text[j]) && text[j] != '>') ++j;
      value = {start, j - start};
      i = j;
    }
    if (ascii_iequals(name, "src")) return value;
  }
  return std::nullopt;
}

bool is_raw_text_element(std::string_view name) {
  return ascii_iequals(name, "script") || ascii_iequals(name, "style") || ascii_iequals(name, "title") || ascii_iequals(name, "textarea");
}

bool is_passive_image(std::string_view type) {
  return type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/webp" ||
         type == "image/avif";
}

std::string span_markup(std::string_view text) {
  const std::string escaped = escape_html_text(text);
  return R"(<span class="orvel-companion-image-placeholder" role="img" aria-label=")" + escaped + "\">" + escaped +
         "</span>";
}

}  // namespace

std::string escape_html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string rewrite_companion_images(std::string_view text, const ImageLoader& load) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  std::size_t copy = 0;  // start of the text not yet copied
  std::size_t scan = 0;
  std::uint64_t budget = kDocumentImageBudget;
  // Whether a document of out, the pending text, `replacement`, `reserve` and the
  // text after the tag would reach the limit.
  auto too_large = [&](std::size_t tag_start, std::size_t tag_end, std::size_t replacement, std::size_t reserve) {
    const std::uint64_t total = out.size() + (tag_start - copy) + replacement + reserve + (text.size() - tag_end - 1);
    return total > kPreparedDocumentLimit;
  };

  for (;;) {
    const std::size_t lt = text.find('<', scan);
    if (lt == npos) break;
    if (text.substr(lt, 4) == "<!--") {
      const std::size_t end = text.find("-->", lt + 4);
      if (end == npos) break;
      scan = end + 3;
      continue;
    }
    if (lt + 1 >= text.size() || !is_alpha(text[lt + 1])) {
      scan = lt + 1;
      continue;
    }
    std::size_t name_end = lt + 1;
    while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
    const std::string_view name = text.substr(lt + 1, name_end - lt - 1);
    const std::size_t gt = find_tag_end(text, name_end);
    if (gt == npos) {
      scan = lt + 1;
      continue;
    }
    if (is_raw_text_element(name)) {
      const std::size_t close = ifind(text, "</" + std::string(name), gt + 1);
      scan = close == npos ? gt + 1 : close;
      continue;
    }
    scan = gt + 1;
    if (!ascii_iequals(name, "img")) continue;
    const std::optional<Span> src = find_src(text, name_end, gt);
    if (!src) continue;
    const std::string_view value = text.substr(src->start, src->size);
    if (value.starts_with("data:") || istarts_with(value, "https://")) continue;

    std::string_view file = value;
    if (file.starts_with("/files/")) file.remove_prefix(7);
    else if (file.starts_with("./")) file.remove_prefix(2);
    std::string_view reason;
    std::string uri;
    const std::string_view type = companion_content_type(file);
    if (!is_plain_entry_name(file) || file.find_first_of("/\\") != npos) {
      reason = kImageOutsideContent;
    } else if (!is_passive_image(type)) {
      reason = kImageNotPassive;
    } else {
      ImageLoad loaded = load(file, budget);
      if (auto* why = std::get_if<std::string_view>(&loaded)) {
        reason = *why;
      } else {
        const std::string& bytes = std::get<std::string>(loaded);
        budget -= std::min<std::uint64_t>(budget, bytes.size());
        uri = "data:" + std::string(type) + ";base64," +
              transfer_protocol::base64_encode(
                  std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                  transfer_protocol::Base64Form::StandardPadded);
        const std::size_t tag_size = gt + 1 - lt - src->size + uri.size();
        if (too_large(lt, gt, tag_size, 512)) reason = kDocumentSizeExhausted;
      }
    }
    if (reason.empty()) {
      out.append(text, copy, src->start - copy);
      out += uri;
      out.append(text, src->start + src->size, gt + 1 - src->start - src->size);
      copy = gt + 1;
      continue;
    }

    const std::string placeholder =
        span_markup("Image unavailable: " + std::string(value) + " (" + std::string(reason) + ").");
    if (!too_large(lt, gt, placeholder.size(), 512)) {
      out.append(text, copy, lt - copy);
      out += placeholder;
      copy = gt + 1;
      continue;
    }
    // No room left for more placeholders: one notice, then the rest as it is.
    const std::string notice =
        reason == kDocumentSizeExhausted
            ? span_markup("Remaining images unavailable: " + std::string(reason) + ".")
            : span_markup("Remaining images unavailable: " + std::string(reason) + ", and " +
                          std::string(kDocumentSizeExhausted) + ".");
    if (!too_large(lt, gt, notice.size(), 0)) {
      out.append(text, copy, lt - copy);
      out += notice;
      copy = gt + 1;
    }
    break;
  }
  out.append(text, copy);
  return out;
}

}  // namespace orvel::transfer_companion
