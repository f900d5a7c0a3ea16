#pragma once

// Inlining the images of a companion document.
//
// This is not an HTML parser: it is a small scanner for exactly one rewrite,
// the "src" of "<img>" elements. It skips comments and the raw text of script,
// style, title and textarea elements, finds each tag's end outside quoted
// attribute values, and reads the attributes of an img tag (separated by white
// space and "/", "=" optionally surrounded by white space, values quoted or
// bare). Everything else is copied unchanged: the agent's HTML passes through
// as it was written, and whoever renders the result must sandbox it.
//
// A src naming a file of the companion's content becomes a data URI; one that
// cannot be inlined becomes an accessible placeholder that says why. The
// images of one document share a budget of 768 KiB, and the prepared document
// stays within 1.5 MiB.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace orvel::transfer_companion {

inline constexpr std::uint64_t kDocumentImageBudget = 786432;
inline constexpr std::uint64_t kPreparedDocumentLimit = 1572864;

// Why an image was not inlined.
inline constexpr std::string_view kImageOutsideContent = "path is outside companion content";
inline constexpr std::string_view kImageNotPassive = "file type is not a supported passive image";
inline constexpr std::string_view kImageMissing = "file is missing from companion content";
inline constexpr std::string_view kImageUnavailable = "file is unavailable or unsafe";
inline constexpr std::string_view kImageBudgetExhausted = "768 KiB document image budget is exhausted";
inline constexpr std::string_view kImageUnreadable = "file could not be read safely";
inline constexpr std::string_view kDocumentSizeExhausted = "1.5 MiB prepared document size limit is exhausted";

// An image's bytes, or the reason it cannot be inlined.
using ImageLoad = std::variant<std::string, std::string_view>;
// Loads the content file `name` (a plain name of an image type) with
// `budget_left` image bytes still to spend.
using ImageLoader = std::function<ImageLoad(std::string_view name, std::uint64_t budget_left)>;

// The document with its images inlined or replaced by placeholders.
std::string rewrite_companion_images(std::string_view html, const ImageLoader& load);

// The text with &, ", ', < and > written as character references.
std::string escape_html_text(std::string_view text);

}  // namespace orvel::transfer_companion
