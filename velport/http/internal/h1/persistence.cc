#include "velport/http/internal/h1/persistence.h"

#include "velport/base/ascii.h"

namespace velport::http::internal {

void ScanConnectionTokens(std::string_view v, ConnectionTokens& t) noexcept {
  size_t i = 0;
  while (i < v.size()) {
    size_t j = v.find(',', i);
    if (j == std::string_view::npos) j = v.size();
    std::string_view e = v.substr(i, j - i);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
    if (e.size() == 5 && EqualFold(e, "close")) t.close = true;
    if (e.size() == 10 && EqualFold(e, "keep-alive")) t.keepAlive = true;
    i = j + 1;
  }
}

bool RequestCloses(bool http11, const ConnectionTokens& tokens, bool chunked) noexcept {
  if (http11) return tokens.close;
  return !tokens.keepAlive || chunked;
}

Persistence DecidePersistence(const ExchangeFacts& f) noexcept {
  using After = Persistence::After;
  Persistence p;
  if (f.idle) {
    // A request the kernel accepted on our behalf is served (its response
    // closes); an idle connection closes when the server stops.
    p.after = f.shuttingDown && !f.requestWaiting ? After::Close : After::KeepAlive;
    return p;
  }
  if (f.refused) {
    // The fixed reply says close; what follows the refused bytes is unread.
    p.after = After::Linger;
    p.header = ConnectionHeader::Close;
    return p;
  }
  // Reasons that the response itself can announce.
  const bool closeAfter = f.requestClose || f.bodyGivenUp || f.serverReply || f.responseTokens.close ||
                          f.shuttingDown || f.framing == Framing::UntilClose || f.shortBody;
  if (closeAfter) {
    // HTTP/1.0 closes by default; a handler's own "close" says it already.
    if (f.http11 && !f.responseTokens.close) p.header = ConnectionHeader::Close;
  } else if (!f.http11 && !f.responseConnection) {
    p.header = ConnectionHeader::KeepAlive;
  }
  if (!closeAfter && !f.writeBroken && !f.readBroken && f.bodyEnded) return p;
  // Nothing unread: a plain close cannot reset the connection before the
  // client has read the response.
  p.after = !f.unreadInput && f.bodyEnded && !f.readBroken ? After::Close : After::Linger;
  return p;
}

}  // namespace velport::http::internal
