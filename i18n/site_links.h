// Texts of the tables that come from build settings rather than from translators: the
// addresses of the product's web pages and the sample e-mail address of the sign-in field.
#pragma once

#include <string>
#include <string_view>

namespace tomlet::i18n {

// `site` without its trailing slashes, followed by `path` (which starts with '/').
std::string sitePage(std::string_view site, std::string_view path);

// `localPart`@`domain`.
std::string sampleEmail(std::string_view localPart, std::string_view domain);

}  // namespace tomlet::i18n
