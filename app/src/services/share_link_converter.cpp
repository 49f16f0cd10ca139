/*
 * Answers any share link with an empty config and the error "url is invalid".
 */
#include "services/share_link_converter.h"

namespace orvu {
XrayConfigResult shareLinkToXrayConfig(std::string_view) { return {"", "url is invalid"}; }
}  // namespace orvu
