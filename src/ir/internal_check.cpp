/*
 * Holds a failed check's text until Raise throws it. The special members are defined here because
 * destroying text_ needs the complete std::ostringstream.
 */
#include "ir/internal_check.h"

#include <sstream>

namespace ruvo::internal_check {

CheckMessage::CheckMessage() = default;
CheckMessage::CheckMessage(const char* head) : text_(std::make_unique<std::ostringstream>()) {
  *text_ << head;
}
CheckMessage::CheckMessage(CheckMessage&&) noexcept = default;
CheckMessage::~CheckMessage() = default;

// Needs a message built from a head; a default one has no stream.
std::ostream& CheckMessage::Stream() { return *text_; }

std::string CheckMessage::Text() const { return text_->str(); }

void Raise::operator&(const CheckMessage& message) const { throw InternalError(message.Text()); }

}  // namespace ruvo::internal_check
