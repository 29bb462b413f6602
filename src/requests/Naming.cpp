#include "requests/Naming.h"

#include "protocol/Compose.h"

namespace ostavin {

using wire::RequestCode;

// Refuses a name that is too long, and announces, logs and stores a changed one; unless refused,
// the sender gets nameDone.
void Naming::handle(PeerId sender, const decode::SetName& request) {
  const std::string_view name = request.name;
  if (name.size() > longestName) {
    output.send(sender,
                compose::refusal(outgoing, RequestCode::SetName, name.substr(0, longestName), "Name is too long"));
    return;
  }
  const Peer& peer = registry.peer(sender);
  // Asking for the current name again skips the checks and updates but still gets nameDone.
  if (name != peer.name) {
    for (ChannelId channel : peer.joinedChannels) {
      if (registry.nameTaken(channel, name)) {
        output.send(sender, compose::refusal(outgoing, RequestCode::SetName, name, "Name already taken in channel ",
                                             registry.channel(channel).name));
        return;
      }
    }
    // A MemberUpdate per shared channel: a member in two of them hears twice.
    for (ChannelId channel : peer.joinedChannels) {
      const bool master = registry.channel(channel).master == sender;
      // The sender is excluded, and the master flag keeps the peer's role in the update.
      output.sendToEach(registry.members(channel), sender,
                        compose::memberUpdate(outgoing, channel, sender, master, name));
    }
    // Logged before registry.rename, so the line still shows the old name.
    log.write(LogEvent::NameChange, sender, " | Peer ", ClientText{peer.name}, " set name to ", ClientText{name});
    registry.rename(sender, name);
  }
  output.send(sender, compose::nameDone(outgoing, name));
}

}  // namespace ostavin
