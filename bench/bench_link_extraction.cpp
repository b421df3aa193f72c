// Measures share-link extraction over a synthetic corpus of channel posts and
// prints the throughput (best of several runs, one thread).
#include "search/link_pattern.hpp"
#include "search/result_text.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds the corpus in memory once, before any clock starts, then times two jobs over the same
// posts: find_links on each post's search text alone, and get_all_messages_text on groups of
// consecutive posts. make_posts mixes stock sentences with random_link results, drawing from one
// seeded generator, so the order of draws decides the content. main hands each job as a lambda to
// best_seconds, which repeats it and keeps the shortest time, while the lambdas leave their totals
// in variables that main prints.
constexpr std::size_t corpus_bytes = 20 * 1000 * 1000;
constexpr int runs = 7;
constexpr std::size_t posts_per_channel = 20;

const std::vector<std::string> chinese = {
    "今天更新了一批高清资源，欢迎大家转存。",
    "本片讲述了一个普通人在末日中求生的故事，画面精美，剧情紧凑。",
    "【4K修复】经典老片合集，含国语中字，失效请留言。",
    "主演：张三 / 李四 / 王五\n导演：赵六\n类型：剧情 / 科幻\n地区：中国大陆",
    "标签：#电影 #纪录片 #动漫\n大小：12.3GB",
    "关注频道获取更多资源，投稿请私聊管理员。",
    "链接失效请在评论区反馈，我们会尽快补链。",
    "第01-24集全，1080P，内封简繁字幕。",
};
// Some of these lines carry ordinary web addresses, so the scan also meets http text that
// random_link did not produce.
const std::vector<std::string> english = {
    "The Shawshank Redemption (1994) 1080p BluRay x264, with English and Chinese subtitles.",
    "Watch the full season here, then share the channel with your friends: https://t.me/somechannel",
    "High quality rip, the sound is good. Thanks to the uploader who shared this one.",
    "Official site: https://www.example.com/movies/the-matrix and trailer https://youtu.be/abcDEF123",
    "Season 3 episodes 1-10, HDR, which is the best version so far.",
    "Mirror: http://mirror.example.org/files?id=42 (may be slow)",
};

// length counts only the characters drawn from the alphabet; with cjk set, two three-byte
// characters follow, so length 11 gives 17 bytes.
std::string random_id(std::mt19937& rng, std::size_t length, bool cjk = false) {
  static const std::string alphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ0123456789_";
  std::string id;
  for (std::size_t i = 0; i < length; ++i) id += alphabet[rng() % alphabet.size()];
  if (cjk) id += "资源";
  return id;
}

std::string random_link(std::mt19937& rng) {
  switch (rng() % 6) {
    case 0:
      return "https://pan.quark.cn/s/" + random_id(rng, 12) + (rng() % 2 ? "?public=1" : "");
    case 1:
      return "https://www.aliyundrive.com/s/" + random_id(rng, 11, rng() % 4 == 0);
    case 2:
      return "https://115cdn.com/s/" + random_id(rng, 11) + "?password=" + random_id(rng, 4) + "#";
    case 3:
      return "https://caiyun.139.com/m/i?" + random_id(rng, 14);
    case 4:
      return "https://cloud.189.cn/t/" + random_id(rng, 12) +
             (rng() % 2 ? "（访问码：" + random_id(rng, 4) + "）" : "");
    default:
      return "https://www.123pan.com/s/" + random_id(rng, 5) + "-" + random_id(rng, 6) + "?提取码:" + random_id(rng, 4);
  }
}

// A post as TDLib renders it into search text: message fields, the text with its
// entities (some hiding links), a link preview and an inline button.
std::vector<search::Message> make_posts() {
  // The fixed seed repeats the same corpus on each run of one build, so its timings can be
  // compared.
  std::mt19937 rng(20240601);
  std::vector<search::Message> posts;
  std::size_t total = 0;
  // A post's size is known only once it is built, so the last one may carry the total past
  // corpus_bytes; only search text counts towards it.
  for (std::int64_t id = 1; total < corpus_bytes; ++id) {
    std::vector<std::string> links;
    for (std::size_t i = rng() % 5; i > 0; --i) links.push_back(random_link(rng));

    std::string text;
    if (rng() % 2) text += "名称：" + chinese[rng() % chinese.size()].substr(0, 12) + "\n\n描述：";
    const std::size_t paragraphs = 2 + rng() % 6;
    for (std::size_t i = 0; i < paragraphs; ++i) {
      text += rng() % 3 ? chinese[rng() % chinese.size()] : english[rng() % english.size()];
      text += '\n';
      // Link i can appear only after paragraph i, and then on a coin toss: with four links and two
      // paragraphs, links 2 and 3 never reach the text.
      if (i < links.size() && rng() % 2) text += "链接：" + links[i] + "\n";
    }

    std::string search = "message\n" + std::to_string(id << 20) +
                         "\nmessageSenderChat\n-1001234567890\n-1001234567890\nfalse\nfalse\ntrue\n" +
                         std::to_string(1700000000 + id) + "\nmessageText\nformattedText\n" + text + "\n";
    for (std::size_t i = 0; i < links.size(); ++i) {
      search += "textEntity\n" + std::to_string(10 * i) + "\n4\n";
      search += rng() % 2 ? "textEntityTypeTextUrl\n" + links[i] + "\n" : "textEntityTypeBold\n";
    }
    if (!links.empty()) {
      search += "linkPreview\n" + links[0] + "\n" + links[0].substr(8) +
                "\n夸克网盘\n分享文件\n点击链接保存，或者复制本段内容，打开「夸克APP」即可获取。\nfalse\ntrue\n";
      search += "replyMarkupInlineKeyboard\ninlineKeyboardButton\n立即下载\ninlineKeyboardButtonTypeUrl\n" +
                links.back() + "\n";
    }
    // The size has to be read before push_back, which moves search away.
    total += search.size();
    posts.push_back({id, std::move(text), std::move(search)});
  }
  return posts;
}

template <class Work>
double best_seconds(Work&& work) {
  double best = 1e30;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    work();
    // Interruptions only lengthen a run, so the minimum is the least disturbed one.
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  const std::vector<search::Message> posts = make_posts();
  std::size_t bytes = 0;
  for (const auto& post : posts) bytes += post.search_text.size();

  std::size_t links = 0;
  const double find_seconds = best_seconds([&] {
    // The job runs several times, so the count restarts here; otherwise it would end at seven
    // times the real number.
    links = 0;
    for (const auto& post : posts) links += search::find_links(post.search_text).size();
  });

  std::size_t out_bytes = 0;
  const double result_seconds = best_seconds([&] {
    out_bytes = 0;
    for (std::size_t first = 0; first < posts.size(); first += posts_per_channel) {
      // min keeps the last group inside the vector: 45 posts would give groups of 20, 20 and 5.
      // Each group is a copy, and making it is part of the measured time.
      const std::vector<search::Message> channel(posts.begin() + first,
                                                 posts.begin() + std::min(posts.size(), first + posts_per_channel));
      out_bytes += search::get_all_messages_text(true, "频道", channel).size();
    }
  });

  // Both rates divide this same amount, in units of 1,000,000 bytes, by their own best time.
  const double mb = bytes / 1e6;
  std::printf("corpus: %zu posts, %.1f MB of search text, %zu links\n", posts.size(), mb, links);
  std::printf("find_links:            %8.1f MB/s  (best of %d, %.1f ms)\n", mb / find_seconds, runs,
              find_seconds * 1e3);
  std::printf("get_all_messages_text: %8.1f MB/s  (best of %d, %.1f ms, %zu posts per channel, %zu bytes out)\n",
              mb / result_seconds, runs, result_seconds * 1e3, posts_per_channel, out_bytes);
}
