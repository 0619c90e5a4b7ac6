#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <cmath>

#include "common/text.h"
#include "pagelift/pdf.h"

namespace pagelift {

struct PdfDocument {
  std::unique_ptr<poppler::document> document;
};

struct PdfPage {
  std::unique_ptr<poppler::page> page;
};

void PdfDocumentClose::operator()(PdfDocument* document) const { delete document; }
void PdfPageClose::operator()(PdfPage* page) const { delete page; }

PdfDocumentPtr openPdf(const std::string& path) {
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
  if (!document) return nullptr;
  return PdfDocumentPtr(new PdfDocument{std::move(document)});
}

bool isLocked(const PdfDocument& document) { return document.document->is_locked(); }

bool unlock(PdfDocument& document, const std::string& password) {
  document.document->unlock(password, password);
  return !document.document->is_locked();
}

int pageCount(const PdfDocument& document) { return document.document->pages(); }

PdfPagePtr loadPage(const PdfDocument& document, int index) {
  std::unique_ptr<poppler::page> page(document.document->create_page(index));
  if (!page) return nullptr;
  return PdfPagePtr(new PdfPage{std::move(page)});
}

namespace {

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-8 of the library's UTF-16 text, a lone surrogate becoming U+FFFD. Done here rather than
// with the library's own conversion, which goes through iconv and costs a fifth of a page's
// text extraction.
std::string utf8Of(const poppler::ustring& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    const bool high = unit >= 0xD800 && unit < 0xDC00;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      appendUtf8(out, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
    }
  }
  return out;
}

}  // namespace

std::string pageText(const PdfPage& page) {
  return utf8Of(page.page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
}

Size mediaBox(const PdfPage& page) {
  const poppler::rectf box = page.page->page_rect(poppler::media_box);
  return {box.width(), box.height()};
}

ocr::Bitmap renderPage(const PdfPage& page, double scale) {
  poppler::page_renderer renderer;
  renderer.set_paper_color(0xffffffff);
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hints(poppler::page_renderer::antialiasing |
                            poppler::page_renderer::text_antialiasing);
  const double dpi = 72.0 * scale;
  const poppler::image picture = renderer.render_page(page.page.get(), dpi, dpi);
  if (!picture.is_valid() || picture.width() <= 0 || picture.height() <= 0) return nullptr;
  return ocr::grayBitmap(reinterpret_cast<const unsigned char*>(picture.const_data()),
                         picture.width(), picture.height(), picture.bytes_per_row(),
                         static_cast<int>(std::lround(dpi)));
}

void silencePdfMessages() {
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
}

}  // namespace pagelift
