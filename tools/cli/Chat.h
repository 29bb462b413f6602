#pragma once
// The chat itself: typed lines become requests and messages, events become printed lines.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Options.h"
#include "Screen.h"
#include "ostavin/Client.h"

namespace ostavin::cli {

class Chat {
public:
  Chat(client::Client& client, Screen& screen, const Options& options);

  // Queues the name and channel of the command line; they go out with the handshake.
  void start();

  void handle(const client::Event& event);

  // One line of input, without its newline.
  void type(std::string_view line);

  // Input is taken only while no answer it may depend on is awaited (the connection, a name,
  // a join), so that piped lines reach the channel they were written for.
  bool readyForInput() const { return connected_ && awaited_ == 0; }
  bool quitRequested() const { return quit_; }
  // With --reconnect the library takes a lost session back, or connects as new and the chat asks
  // for the name and channels again. When the library gives up, the chat tries again itself
  // after a pause that doubles each time (waitingToRetry()).
  bool reconnecting() const { return resuming_ || waitingToRetry_; }
  bool waitingToRetry() const { return waitingToRetry_; }
  std::chrono::steady_clock::time_point retryAt() const { return retryAt_; }
  // Connects again and asks for the name and channels the lost connection had.
  void retry();
  bool ended() const { return ended_; }
  int exitCode() const { return exitCode_; }

private:
  struct Member {
    client::PeerId peerId{};
    std::string name;
    bool master = false;
  };
  struct Channel {
    std::string name;
    std::vector<Member> members;  // in join order, this client left out
    bool leaving = false;         // this client asked to leave it
  };

  void command(std::string_view name, std::string_view rest);
  void join(std::string_view arguments);
  void leave(std::string_view channelName);
  void message(std::string_view arguments);
  void say(std::string_view text);
  void who();
  void answered();  // a name or join request has its answer
  void report(const client::RequestRefused& refusal);
  void memberUpdate(const client::MemberUpdate& update);
  void memberLeft(const client::MemberLeft& left);
  void channelLeft(client::ChannelId channelId);
  void disconnected(const client::Disconnected& end);
  void attemptStarted(const client::Reconnecting& attempt);
  void channelState(const client::ChannelState& state);
  void resumed(const client::Resumed& back);
  void sessionLost(const client::SessionLost& lost);
  void rememberChannels();
  void takeBack();

  void queueName(std::string_view name);
  void queueJoin(std::string_view channelName, client::ChannelFlags flags);
  const Member* memberOf(client::ChannelId channelId, client::PeerId peerId) const;
  std::string channelTag(client::ChannelId channelId) const;
  std::string senderName(client::ChannelId channelId, client::PeerId peerId) const;
  std::string readable(std::string_view data, client::Tag tag) const;
  void info(const std::string& text);
  void error(const std::string& text);

  client::Client& client_;
  Screen& screen_;
  const Options& options_;
  std::map<client::ChannelId, Channel> channels_;  // the channels this client is in
  bool hasCurrent_ = false;                        // whether `current_` names a channel
  client::ChannelId current_{};                    // where typed lines go
  int awaited_ = 0;                                // name and join answers still to come
  bool connected_ = false;
  bool quit_ = false;
  bool ended_ = false;
  int exitCode_ = 0;

  std::string name_;                                     // the name to take back after a reconnect
  std::map<std::string, client::ChannelFlags> flagsOf_;  // as asked for, for a channel created again
  std::vector<std::string> rejoin_;                      // channels of the lost connection
  bool resuming_ = false;                                // the library is reconnecting
  bool takeBackOnConnect_ = false;  // a session was lost: the next Connected asks for name and channels
  bool waitingToRetry_ = false;
  std::chrono::steady_clock::time_point retryAt_;
  std::chrono::seconds retryDelay_{1};
};

}  // namespace ostavin::cli
