#include "task-transfer/companion/html_images.h"

#include <gtest/gtest.h>

#include <map>

namespace orvel::transfer_companion {
namespace {

// Images by name; "p.png" is "PNG" (base64 "UE5H").
std::string rewrite(std::string_view html, std::map<std::string, std::string> files = {{"p.png", "PNG"}}) {
  return rewrite_companion_images(html, [&](std::string_view name, std::uint64_t budget) -> ImageLoad {
    auto it = files.find(std::string(name));
    if (it == files.end()) return kImageMissing;
    if (it->second.size() > budget) return kImageBudgetExhausted;
    return it->second;
  });
}

std::string placeholder(std::string_view value, std::string_view reason) {
  const std::string text = escape_html_text("Image unavailable: " + std::string(value) + " (" + std::string(reason) + ").");
  return R"(<span class="orvel-companion-image-placeholder" role="img" aria-label=")" + text + "\">" + text +
         "</span>";
}

const std::string kPng = "data:image/png;base64,UE5H";

TEST(CompanionImages, RewritesTheSrcOfImgTagsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(<div><img src="./p.png"></div>)", R"(<div><img src=")" + kPng + R"("></div>)"},
      {R"(<img src='/files/p.png' alt=x>)", "<img src='" + kPng + "' alt=x>"},
      {"<IMG\tSRC = p.png />", "<IMG\tSRC = " + kPng + " />"},
      {"<img src=p.png/>", placeholder("p.png/", kImageOutsideContent)},
      {"<img/src=p.png>", "<img/src=" + kPng + ">"},
      {R"(<img alt src="p.png">)", R"(<img alt src=")" + kPng + R"(">)"},
      {R"(<img alt="a>b" src="p.png">)", R"(<img alt="a>b" src=")" + kPng + R"(">)"},
      {R"(<img data-src="p.png">)", R"(<img data-src="p.png">)"},
      {R"(<img src="p.png" src="q.png">)", R"(<img src=")" + kPng + R"(" src="q.png">)"},
      {R"(<img src>)", R"(<img src>)"},
      {R"(<image src="p.png">)", R"(<image src="p.png">)"},
      // Left as they are: data URIs and https addresses.
      {R"(<img src="data:image/gif;base64,R0">)", R"(<img src="data:image/gif;base64,R0">)"},
      {R"(<img src="HTTPS://cdn.example/p.png">)", R"(<img src="HTTPS://cdn.example/p.png">)"},
      // Placeholders that say why.
      {R"(<img src="../p.png">)", placeholder("../p.png", kImageOutsideContent)},
      {R"(<img src="http://localhost/p.png">)", placeholder("http://localhost/p.png", kImageOutsideContent)},
      {R"(<img src="a\p.png">)", placeholder("a\\p.png", kImageOutsideContent)},
      {R"(<img src="">)", placeholder("", kImageOutsideContent)},
      {R"(<img src="./notes.txt">)", placeholder("./notes.txt", kImageNotPassive)},
      {R"(<img src="q.png">)", placeholder("q.png", kImageMissing)},
      {R"(<img src="x&quot;<'.png">)", placeholder("x&quot;<'.png", kImageMissing)},
      // Comments and raw text are not scanned.
      {"<!-- <img src=p.png> --><img src=p.png>", "<!-- <img src=p.png> --><img src=" + kPng + ">"},
      {"<!-- <img src=p.png>", "<!-- <img src=p.png>"},
      {"<script>if (a<b) x='<IMG src=p.png>'</SCRIPT><img src=p.png>",
       "<script>if (a<b) x='<IMG src=p.png>'</SCRIPT><img src=" + kPng + ">"},
      {"<style>a{}</style><title><img src=p.png></title>", "<style>a{}</style><title><img src=p.png></title>"},
      {"<textarea><img src=p.png>", "<textarea><img src=" + kPng + ">"},  // never closed
      {"a < b <3 <img src=p.png", "a < b <3 <img src=p.png"},             // no end of tag
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rewrite(in), out) << in;
}

TEST(CompanionImages, ImagesShareOneBudget) {
  const std::string big(500000, 'b');
  const std::map<std::string, std::string> files{{"a.png", big}, {"b.png", big}, {"c.png", "small"}};
  const std::string out = rewrite("<img src=a.png><img src=b.png><img src=c.png>", files);
  EXPECT_TRUE(out.starts_with("<img src=data:image/png;base64,YmJi")) << out.substr(0, 60);
  EXPECT_NE(out.find(placeholder("b.png", kImageBudgetExhausted)), std::string::npos);
  EXPECT_TRUE(out.ends_with("<img src=data:image/png;base64,c21hbGw=>"));
}

TEST(CompanionImages, ThePreparedDocumentStaysWithinItsLimit) {
  const std::string tag1 = "<img src=a.txt>", tag2 = "<img src=b.txt>";
  const std::string first = placeholder("a.txt", kImageNotPassive);
  const std::string notice_text = "Remaining images unavailable: " + std::string(kImageNotPassive) + ", and " +
                                  std::string(kDocumentSizeExhausted) + ".";
  const std::string notice = R"(<span class="orvel-companion-image-placeholder" role="img" aria-label=")" +
                             notice_text + "\">" + notice_text + "</span>";
  // Room for the placeholder and the 512 bytes held back.
  std::string fill(kPreparedDocumentLimit - 512 - first.size() - tag2.size(), 'f');
  std::string out = rewrite(tag1 + tag2 + fill);
  EXPECT_EQ(out, first + notice + fill);

  // One byte less room: a notice, and the rest as it was.
  fill += 'f';
  out = rewrite(tag1 + tag2 + fill);
  EXPECT_EQ(out, notice + tag2 + fill);
  EXPECT_LE(out.size(), kPreparedDocumentLimit);

  // No room even for the notice: nothing changes.
  fill.append(600, 'f');
  EXPECT_EQ(rewrite(tag1 + tag2 + fill), tag1 + tag2 + fill);

  // An image whose data URI would not fit becomes the size notice.
  const std::string big(400000, 'b');
  std::string doc = "<img src=a.png>" + std::string(1200000, 'f');
  out = rewrite(doc, {{"a.png", big}});
  EXPECT_EQ(out, placeholder("a.png", kDocumentSizeExhausted) + std::string(1200000, 'f'));
  EXPECT_LE(out.size(), kPreparedDocumentLimit);
}

}  // namespace
}  // namespace orvel::transfer_companion
