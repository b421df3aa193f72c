"""GET / keyword search, end to end: the real binary against the stand-in's channels."""
import json
import sys
import re
import time
import unittest
import urllib.parse

from harness import Tgate, account, standin_session_text

PHONE = "+15550000001"
CODE = "12345"
INFO = re.compile(r" - INFO - (.*)$")
RESOLUTION = "stand-in request: searchPublicChat"
SEARCH_CALL = "stand-in request: searchChatMessages"
FAILURE = " - ERROR - 获取消息时出错: "


def text_post(message_id, text, entities=(), link_preview=None, reply_markup=None):
    content = {"@type": "messageText", "text": {"@type": "formattedText", "text": text, "entities": list(entities)}}
    if link_preview:
        content["link_preview"] = link_preview
    post = {"id": message_id, "content": content}
    if reply_markup:
        post["reply_markup"] = reply_markup
    return post


def photo_post(message_id, caption):
    return {"id": message_id, "content": {
        "@type": "messagePhoto",
        "photo": {"@type": "photo", "has_stickers": False, "minithumbnail": None, "sizes": []},
        "caption": {"@type": "formattedText", "text": caption, "entities": []},
        "has_spoiler": False, "is_secret": False}}


def channel(username, chat_id, messages):
    return {"username": username, "id": chat_id, "title": username.title(), "messages": messages}


FILMS_ID = -1001000000001
BULK_MATCHES = 250
# Telegram's search matches whole words, and a run of Chinese characters is one word: the
# posts carry the keyword as a tag, as channels do (电影一号 alone is not found by 电影).
FILMS = channel("films", FILMS_ID, [
    text_post(1, "名称：电影一号 描述：第一部 https://pan.quark.cn/s/film01\n#电影"),
    text_post(2, "名称：电影二号 描述：第二部 https://pan.quark.cn/s/film02 https://pan.quark.cn/s/film01\n#电影"),
    text_post(3, "无关的帖子 https://pan.quark.cn/s/film03"),
    photo_post(4, "名称：电影四号\n描述：海报 https://cloud.189.cn/t/film04（访问码：ab12）\n#电影"),
    text_post(5, "名称：电影五号 描述：两个链接 https://115.com/s/film05?password=pw5# https://pan.quark.cn/s/film02"
                 "\n#电影"),
    text_post(6, "电影六号，没有链接 #电影"),
    text_post(7, "名称：电影七号 描述：最新 https://www.123pan.com/s/film-07?提取码:x7\n#电影"),
    text_post(8, "名称：电影八号 描述：没有标签 https://pan.quark.cn/s/film08"),
])
# Newest first, the posts matching "电影": 7, 6, 5, 4, 2, 1 (3 and 8 do not hold the word,
# 6 has no link).
FILMS_ENTRIES = [
    ("https://www.123pan.com/s/film-07?提取码:x7", 7, "电影七号"),
    ("https://115.com/s/film05?password=pw5", 5, "电影五号"),
    ("https://pan.quark.cn/s/film02", 5, "电影五号"),
    ("https://cloud.189.cn/t/film04（访问码：ab12）", 4, "电影四号"),
    ("https://pan.quark.cn/s/film01", 2, "电影二号"),  # film02 of post 2 is written already
]
FILMS_FOUR = FILMS_ENTRIES[:4]  # posts 7, 6, 5, 4


def result_text(name, entries, pic=False):
    return name + "$$$" + "##".join(
        link + ("@%d" % message_id if pic else "") + "$$" + title for link, message_id, title in entries)


def bulk_channel():
    posts = [text_post(i, "名称：合集%d 描述：第%d集 https://pan.quark.cn/s/bulk%04d" % (i, i, i))
             for i in range(1, BULK_MATCHES + 1)]
    # The newest posts do not match the keyword.
    posts += [text_post(i, "频道公告 %d" % i) for i in range(BULK_MATCHES + 1, BULK_MATCHES + 11)]
    return channel("bulk", -1001000000002, posts)


def bulk_entries(count):
    return [("https://pan.quark.cn/s/bulk%04d" % i, i, "合集%d" % i)
            for i in range(BULK_MATCHES, max(BULK_MATCHES - count, 0), -1)]


def hidden_channel():
    anchor_text = "名称：隐藏一 描述：点这里"
    return channel("hidden", -1001000000004, [
        text_post(1, anchor_text + "\n#隐藏", entities=[{
            "@type": "textEntity", "offset": len(anchor_text) - 3, "length": 3,
            "type": {"@type": "textEntityTypeTextUrl", "url": "https://pan.quark.cn/s/hide01"}}]),
        text_post(2, "名称：隐藏二 描述：看预览\n#隐藏", link_preview={
            "@type": "linkPreview", "url": "https://drive.uc.cn/s/hide02", "display_url": "drive.uc.cn/s/hide02",
            "site_name": "UC网盘", "title": "隐藏二",
            "description": {"@type": "formattedText", "text": "", "entities": []},
            "type": {"@type": "linkPreviewTypeOther"}}),
        text_post(3, "名称：隐藏三 描述：点按钮\n#隐藏", reply_markup={
            "@type": "replyMarkupInlineKeyboard", "rows": [[{
                "@type": "inlineKeyboardButton", "text": "下载",
                "type": {"@type": "inlineKeyboardButtonTypeUrl", "url": "https://www.alipan.com/s/hide03"}}]]}),
    ])


MEMBER_ID = -1001000000006  # a channel the account has joined
STRANGER_ID = -1001000000007  # one it has not
ARCHIVED_ID = -1001000000008  # one it has joined and put in the Archive


def member_channels():
    member = channel("member", MEMBER_ID, [text_post(1, "名称：成员 描述：x https://pan.quark.cn/s/member1")])
    member["joined"] = True
    stranger = channel("stranger", STRANGER_ID, [text_post(1, "名称：路人 描述：x https://pan.quark.cn/s/stranger1")])
    archived = channel("archived", ARCHIVED_ID, [text_post(1, "名称：归档 描述：x https://pan.quark.cn/s/archived1")])
    archived.update(joined=True, archived=True)
    return [member, stranger, archived]


def world(**knobs):
    return dict({
        "accounts": [account(PHONE, CODE)],
        "channels": [
            FILMS,
            bulk_channel(),
            channel("quiet", -1001000000003, [text_post(1, "名称：别的 描述：https://pan.quark.cn/s/other1")]),
            hidden_channel(),
            channel("probe", -1001000000005, [text_post(1, "名称：探针 描述：x https://pan.quark.cn/s/probe1")]),
        ] + member_channels(),
    }, **knobs)


def search_path(params):
    return "/?" + urllib.parse.urlencode(params, quote_via=urllib.parse.quote)


class SignedInSearch(unittest.TestCase):
    """One signed-in service for the class; each test uses its own channel names or keywords."""

    @classmethod
    def setUpClass(cls):
        # latency_ms keeps every answer from Telegram (resolutions, searches) waiting a
        # little, so the searches of one request are all under way before the first comes.
        cls.t = Tgate(world(latency_ms=30, search_page_size=30, log_requests=True),
                      session_text=standin_session_text(PHONE))
        cls.t.wait_signed_in()
        cls.traces = 0

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()
        assert not cls.t.leaked_secrets(), "a session text appeared in tgate's output or answers"

    def search(self, params):
        status, headers, body = self.t.request(search_path(params))
        return status, headers, body

    def results(self, params):
        status, headers, body = self.search(params)
        self.assertEqual(status, 200, body)
        return json.loads(body.decode("utf-8"))["results"]

    def traced(self, params):
        """The results of one search and the log lines written from its start until it answered."""
        results = self.results(params)
        type(self).traces += 1
        end = "keyword=end-of-trace-%d" % self.traces
        self.results({"keyword": end[len("keyword="):], "channelUsername": "quiet"})
        self.t.wait_stderr(end)
        lines = self.t.stderr()
        stop = next(i for i, line in enumerate(lines) if line.endswith(end))
        start = max(i for i in range(stop) if "开始处理请求: channelUsernames=[" in lines[i]
                    and lines[i].endswith("keyword=" + params["keyword"]))
        return results, lines[start:stop]

    def test_every_piece_of_the_name_list_gets_its_text_in_order(self):
        films = result_text("films", FILMS_FOUR)
        cases = [
            ("films", [films]),
            ("films,films", [films, films]),
            ("films,,quiet", [films, "", "quiet$$$"]),
            ("nosuchchannel,films", ["", films]),
            (",", ["", ""]),
            # The blank stays in the answer; Telegram trims it when it resolves the name.
            (" films", [result_text(" films", FILMS_FOUR)]),
            ("@films", [result_text("@films", FILMS_FOUR)]),
            ("https://t.me/films", [result_text("https://t.me/films", FILMS_FOUR)]),
            (str(FILMS_ID), [result_text(str(FILMS_ID), FILMS_FOUR)]),
            ("FILMS,quiet,hidden", [result_text("FILMS", FILMS_FOUR), "quiet$$$", "hidden$$$"]),
        ]
        for names, expected in cases:
            with self.subTest(names):
                self.assertEqual(self.results({"keyword": "电影", "channelUsername": names}), expected)

    def test_names_and_links_as_telegram_reads_them(self):
        # (channel name, whether it reaches films, why it does not as the log line says)
        cases = [
            ("films", True, None),
            ("Fil.ms", True, None),  # dots go and letter case does not count
            ("@films ", True, None),  # blanks around go, then one "@"
            ("t.me/films/3", True, None),  # a message link names its channel
            ("https://t.me/s/films", True, None),
            ("films.t.me", True, None),
            ("tg://resolve?domain=films&post=5", True, None),
            ("https://t.me/c/1000000001/7", True, None),  # a private link of a channel the account knows
            ("t.me/+AbCdEf123", False, "is an invite link, not a channel's name"),
            ("t.me/films?start=x", False, "is a bot's start link, not a channel's name"),
            ("t.me/nosuchchannel/5", False, "leads to no chat this account can see"),
            ("t.me/c/1999999999/7", False, "leads to no chat this account can see"),
        ]
        for name, found, reason in cases:
            with self.subTest(name):
                results, lines = self.traced({"keyword": "电影", "channelUsername": name})
                self.assertEqual(results, [result_text(name, FILMS_FOUR) if found else ""])
                if reason:
                    self.assertTrue(any(FAILURE in line and reason in line for line in lines), lines)

    def test_numeric_ids_reach_only_chats_the_account_knows(self):
        member, stranger = str(MEMBER_ID), str(STRANGER_ID)
        # Joined: TDLib knows it once tgate has loaded the account's chat list.
        self.assertEqual(self.results({"keyword": "成员", "channelUsername": member}),
                         [member + "$$$https://pan.quark.cn/s/member1$$成员"])
        # Joined and archived: the Archive is loaded too.
        archived = str(ARCHIVED_ID)
        self.assertEqual(self.results({"keyword": "归档", "channelUsername": archived}),
                         [archived + "$$$https://pan.quark.cn/s/archived1$$归档"])
        # Never seen: the id alone does not reach it...
        results, lines = self.traced({"keyword": "路人", "channelUsername": stranger})
        self.assertEqual(results, [""])
        self.assertTrue(any(FAILURE in line and "is not known to this account" in line for line in lines), lines)
        # ...until it has been resolved by its name.
        self.assertEqual(self.results({"keyword": "路人", "channelUsername": "stranger"}),
                         ["stranger$$$https://pan.quark.cn/s/stranger1$$路人"])
        self.assertEqual(self.results({"keyword": "路人", "channelUsername": stranger}),
                         [stranger + "$$$https://pan.quark.cn/s/stranger1$$路人"])

    def test_text_that_is_not_utf8_fails_its_channel_as_telegram_does(self):
        refused = "Strings must be encoded in UTF-8"
        before = sum(refused in line for line in self.t.stderr())
        for query in ("keyword=%FF&channelUsername=films", "keyword=x&channelUsername=fi%FFlms"):
            with self.subTest(query):
                self.assertEqual(self.t.get_json("/?" + query), (200, {"results": [""]}))
        for _ in range(100):
            if sum(refused in line for line in self.t.stderr()) - before >= 2:
                break
            time.sleep(0.05)
        self.assertEqual(sum(FAILURE in line and refused in line for line in self.t.stderr()) - before, 2)

    def test_pic_adds_message_ids(self):
        cases = [("TRUE", True), ("Yes", True), ("1", True), ("true", True), ("yEs", True),
                 ("on", False), ("2", False), ("false", False), ("", False), ("truee", False), (None, False)]
        for pic, on in cases:
            with self.subTest(pic=pic):
                params = {"keyword": "电影", "channelUsername": "films"}
                if pic is not None:
                    params["pic"] = pic
                self.assertEqual(self.results(params), [result_text("films", FILMS_FOUR, pic=on)])

    def test_count_bounds_the_messages_taken_from_each_channel(self):
        cases = [
            (None, "films", FILMS_FOUR),
            (" +2 ", "films", FILMS_ENTRIES[:1]),  # posts 7 and 6; 6 has no link
            ("5", "films", FILMS_ENTRIES),  # posts 7..2
            ("100", "films", FILMS_ENTRIES),
            ("0", "films", []),
            ("-3", "films", []),
            ("-99999999999999999999", "films", []),
            ("99999999999999999999", "films", FILMS_ENTRIES),
            # More than TDLib's 100 per call, in pages smaller than asked for.
            ("150", "bulk", bulk_entries(150)),
            ("1000", "bulk", bulk_entries(BULK_MATCHES)),
        ]
        keywords = {"films": "电影", "bulk": "合集"}
        for count, name, entries in cases:
            with self.subTest(count=count, channel=name):
                params = {"keyword": keywords[name], "channelUsername": name, "pic": "true"}
                if count is not None:
                    params["count"] = count
                self.assertEqual(self.results(params), [result_text(name, entries, pic=True)])

    def test_bad_parameters(self):
        give_keyword = {"error": "请提供关键词"}
        give_names = {"error": "请提供频道用户名"}
        cases = [
            ("", 400, give_keyword),
            ("channelUsername=films", 400, give_keyword),
            ("keyword=&channelUsername=films", 400, give_keyword),
            ("keyword=%E7%94%B5%E5%BD%B1", 400, give_names),
            ("keyword=%E7%94%B5%E5%BD%B1&channelUsername=", 400, give_names),
            ("keyword=x&count=4", 400, give_names),
            # count is read before the other two are checked
            ("count=abc", 500, None),
            ("count=abc&channelUsername=films", 500, None),
            ("keyword=x&channelUsername=films&count=1.5", 500, None),
            ("keyword=x&channelUsername=films&count=", 500, None),
            ("keyword=x&channelUsername=films&count=4x", 500, None),
        ]
        for query, status, body in cases:
            with self.subTest(query):
                got_status, headers, got_body = self.t.request("/?" + query)
                self.assertEqual(got_status, status, got_body)
                if body is not None:
                    self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
                    self.assertEqual(json.loads(got_body.decode("utf-8")), body)

    def test_answer_is_json_with_utf8_as_is(self):
        status, headers, body = self.search({"keyword": "电影", "channelUsername": "films"})
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        self.assertIn("电影七号".encode("utf-8"), body)
        self.assertEqual(json.loads(body.decode("utf-8")), {"results": [result_text("films", FILMS_FOUR)]})

    def test_links_hidden_behind_text_previews_and_buttons(self):
        self.assertEqual(self.results({"keyword": "隐藏", "channelUsername": "hidden", "pic": "1"}), [
            "hidden$$$https://www.alipan.com/s/hide03@3$$隐藏三"
            "##https://drive.uc.cn/s/hide02@2$$隐藏二"
            "##https://pan.quark.cn/s/hide01@1$$隐藏一"])

    def test_names_are_resolved_once_and_unknown_names_are_remembered(self):
        probe = "$$$https://pan.quark.cn/s/probe1$$探针"
        # (names, results, resolutions and searches this request makes), in this order as the
        # cache fills. Nothing but the channel is cached: every request searches again, each
        # channel once however often and in whatever spelling the request names it. Each
        # channel's search takes one call: TDLib gives its single match with a non-zero
        # next_from_message_id, but its total_count of 1 says that was all.
        steps = [
            ("Probe,Probe", ["Probe" + probe] * 2, 1, 1),  # one name, resolved and searched once
            ("Probe", ["Probe" + probe], 0, 1),
            ("probe", ["probe" + probe], 1, 1),  # another key
            ("Probe,probe", ["Probe" + probe, "probe" + probe], 0, 1),  # one channel
            ("NoProbe", [""], 1, 0),  # a failed resolution leaves no entry...
            ("NoProbe", [""], 0, 0),  # ...but the name is known to lead nowhere for a while
        ]
        for names, expected, resolutions, searches in steps:
            with self.subTest(names):
                results, lines = self.traced({"keyword": "探针", "channelUsername": names})
                self.assertEqual(results, expected)
                self.assertEqual(sum(RESOLUTION in line for line in lines), resolutions, lines)
                self.assertEqual(sum(SEARCH_CALL in line for line in lines), searches, lines)

    def test_channels_of_one_request_are_searched_at_once(self):
        results, lines = self.traced({"keyword": "电影", "channelUsername": "films,quiet,hidden"})
        self.assertEqual(results, [result_text("films", FILMS_FOUR), "quiet$$$", "hidden$$$"])
        started = [i for i, line in enumerate(lines) if "开始处理请求: channelUsernames=" in line][1:]
        # The first request that waits for Telegram's latency: what TDLib answers by itself
        # (getInternalLinkType) is logged at once from the stand-in's own thread, which may
        # come before the loop thread has logged the last channel's start.
        first_call = min(i for i, line in enumerate(lines)
                         if "stand-in request: searchChatMessages" in line or "stand-in request: searchPublicChat" in line)
        self.assertEqual(len(started), 3, lines)
        # Every channel's search has begun before Telegram answered anything.
        self.assertLess(max(started), first_call, lines)

    def test_request_log_line(self):
        cases = [
            ("a,b", "['a', 'b']"),
            (",x,", "['', 'x', '']"),
            ("it's", "[\"it's\"]"),
            ("say \"hi\"", "['say \"hi\"']"),
            ("it's \"hi\"", "['it\\'s \"hi\"']"),
            ("back\\slash", "['back\\\\slash']"),
            ("it's\\", "[\"it's\\\\\"]"),
            ("tab\tline\ncr\r", "['tab\\tline\\ncr\\r']"),
            ("bell\x07del\x7f", "['bell\\x07del\\x7f']"),
            ("nbsp\xa0zwsp\u200bideo\u3000tag\U000e0001", "['nbsp\\xa0zwsp\\u200bideo\\u3000tag\\U000e0001']"),
            ("private\ue000", "['private\\ue000']"),
            ("中文é😀 blank", "['中文é😀 blank']"),
        ]
        for number, (names, listed) in enumerate(cases):
            with self.subTest(names):
                keyword = "log-case-%d" % number
                self.results({"keyword": keyword, "channelUsername": names})
                line = self.t.wait_stderr("keyword=" + keyword)
                self.assertEqual(INFO.search(line).group(1),
                                 "开始处理请求: channelUsernames=%s, keyword=%s" % (listed, keyword))
        # Each channel's own line has the name as it is; a failed channel logs why.
        self.results({"keyword": "log-single", "channelUsername": "it's"})
        self.t.wait_stderr("开始处理请求: channelUsernames=it's, keyword=log-single")
        self.t.wait_stderr(FAILURE)


class TelegramRequestsPerSearch(unittest.TestCase):
    def test_a_channel_with_fewer_matches_than_asked_for_costs_one_search(self):
        # TDLib names a next page even after the last one; its total_count says it is empty.
        # 100 messages a page at most: 250 matches take three pages, and no fourth.
        cases = [("probe", "探针", 4, 1), ("bulk", "合集", BULK_MATCHES + 5, 3), ("bulk", "合集", 3, 1)]
        with Tgate(world(log_requests=True),
                   session_text=standin_session_text(PHONE)) as t:
            t.wait_signed_in()
            for name, keyword, count, searches in cases:
                with self.subTest(name=name, count=count):
                    before = len([l for l in t.stderr() if "stand-in request: searchChatMessages" in l])
                    status, body = t.get_json(search_path({"keyword": keyword, "channelUsername": name,
                                                           "count": str(count)}))
                    self.assertEqual(status, 200)
                    self.assertNotEqual(body["results"][0], "")
                    t.stdout_mark()
                    after = len([l for l in t.stderr() if "stand-in request: searchChatMessages" in l])
                    self.assertEqual(after - before, searches)


class SharedSearches(unittest.TestCase):
    SEARCH = " - ERROR - TDLib: stand-in request: searchChatMessages"

    def searches(self, t):
        t.stdout_mark()
        return sum(self.SEARCH in l for l in t.stderr())

    def test_identical_searches_share_one_telegram_search_while_the_cache_keeps_it(self):
        import concurrent.futures
        films = result_text("films", FILMS_FOUR)
        path = search_path({"keyword": "电影", "channelUsername": "films"})
        with Tgate(world(log_requests=True, latency_ms=300), session_text=standin_session_text(PHONE),
                   env={"TGATE_SEARCH_CACHE_S": "2"}) as t:
            t.wait_signed_in()
            with concurrent.futures.ThreadPoolExecutor(10) as pool:
                answers = list(pool.map(lambda _: t.get_json(path), range(10)))
            self.assertEqual(answers, [(200, {"results": [films]})] * 10)
            self.assertEqual(self.searches(t), 1)
            # Kept: the same search again, and by another name of the same channel.
            self.assertEqual(t.get_json(path), (200, {"results": [films]}))
            self.assertEqual(t.get_json(search_path({"keyword": "电影", "channelUsername": "t.me/films"})),
                             (200, {"results": [result_text("t.me/films", FILMS_FOUR)]}))
            self.assertEqual(self.searches(t), 1)
            # Another count or keyword is another search.
            t.get_json(search_path({"keyword": "电影", "channelUsername": "films", "count": "1"}))
            self.assertEqual(self.searches(t), 2)
            # Once the time is up, Telegram is asked again.
            time.sleep(2.5)
            self.assertEqual(t.get_json(path), (200, {"results": [films]}))
            self.assertEqual(self.searches(t), 3)
            metrics = t.request("/metrics")[2].decode()
            for outcome in ("hit", "shared", "miss"):
                self.assertRegex(metrics, r'tgate_search_cache_lookups_total\{outcome="%s"\} [1-9]' % outcome)
            self.assertRegex(metrics, r'tgate_search_cache_size\{what="entries"\} [1-9]')

    def test_without_the_setting_every_request_searches_again(self):
        path = search_path({"keyword": "电影", "channelUsername": "films"})
        with Tgate(world(log_requests=True), session_text=standin_session_text(PHONE)) as t:
            t.wait_signed_in()
            for _ in range(2):
                t.get_json(path)
            self.assertEqual(self.searches(t), 2)


def nested(depth):
    """A JSON value nested `depth` levels deep."""
    value = "x"
    for _ in range(depth):
        value = [value]
    return value


class DeeplyNestedAnswers(unittest.TestCase):
    def test_deep_answers_are_read_and_one_too_deep_fails_its_own_request(self):
        # TDLib's rich messages nest many levels; far deeper than tgate reads, the answer's
        # own request fails instead of waiting for ever.
        posts = {1: text_post(1, "名称：深 描述：https://pan.quark.cn/s/deep1")}
        deep = channel("deep", -1001000000020, [posts[1]])
        deep["messages"][0]["reply_markup"] = {"@type": "replyMarkupInlineKeyboard", "rows": nested(100)}
        deeper = channel("deeper", -1001000000021,
                         [text_post(1, "名称：更深 描述：https://pan.quark.cn/s/deeper1\n#深")])
        deeper["messages"][0]["reply_markup"] = {"@type": "replyMarkupInlineKeyboard", "rows": nested(3000)}
        w = world()
        w["channels"] += [deep, deeper]
        sys.setrecursionlimit(max(sys.getrecursionlimit(), 20000))  # to write the world
        with Tgate(w, session_text=standin_session_text(PHONE)) as t:
            t.wait_signed_in()
            status, body = t.get_json(search_path({"keyword": "深", "channelUsername": "deep,deeper"}), timeout=30)
            self.assertEqual(status, 200)
            self.assertEqual(body["results"], ["deep$$$https://pan.quark.cn/s/deep1$$深", ""])
            t.wait_stderr("TDLib gave an unreadable answer (its request fails)")
            t.wait_stderr(FAILURE + "TDLib's answer could not be read")


class OneChannelDirectory(unittest.TestCase):
    def test_a_name_is_resolved_once_for_searches_videos_and_pictures(self):
        # Each request type names its channel in its own way: a name resolved by one is
        # not resolved again by another, nor by the same one again.
        with Tgate(world(log_requests=True), session_text=standin_session_text(PHONE)) as t:
            t.wait_signed_in()
            for _ in range(2):
                t.request("/video?id=1&channelUsername=probe")
                t.request("/down?id=1&channelUsername=probe")
                self.assertEqual(t.get_json(search_path({"keyword": "探针", "channelUsername": "probe"}))[0], 200)
            for _ in range(2):
                self.assertEqual(t.get_json(search_path({"keyword": "电影", "channelUsername": "films"}))[0], 200)
                t.request("/video?id=1&channelUsername=films")
            t.stdout_mark()
            resolutions = [l for l in t.stderr() if "stand-in request: searchPublicChat" in l]
            self.assertEqual(len(resolutions), 2, t.stderr())


class FloodControl(unittest.TestCase):
    def test_short_waits_are_waited_out_inside_tdlib_and_a_long_one_fails_at_once(self):
        # TDLib holds a request through flood waits of up to a minute in all and sends it
        # again; tgate sees only the answer, later. Beyond a minute TDLib answers 429.
        knobs = {"flood_wait": {"searchChatMessages": {"after": 1, "seconds": 2},
                                "getMessage": {"after": 1, "seconds": 1},
                                "getMessageLinkInfo": {"after": 0, "seconds": 61}}}
        held_up = " - WARNING - Telegram's flood control holds up "
        with Tgate(world(**knobs), session_text=standin_session_text(PHONE)) as t:
            t.wait_signed_in()
            one = search_path({"keyword": "电影", "channelUsername": "films", "count": "1"})
            for _ in range(2):  # the second search is held for the wait, then answered
                self.assertEqual(t.get_json(one), (200, {"results": [result_text("films", FILMS_ENTRIES[:1])]}))
            for _ in range(2):  # a message fetch likewise
                self.assertEqual(t.request("/video?id=1&channelUsername=films")[0], 404)
            t.stdout_mark()
            self.assertFalse([l for l in t.stderr() if held_up in l], t.stderr())

            # More than a minute: the channel fails at once, and tgate does not try again.
            status, body = t.get_json(search_path({"keyword": "电影", "channelUsername": "t.me/films/3"}))
            self.assertEqual((status, body), (200, {"results": [""]}))
            t.wait_stderr(held_up + "the search of channel t.me/films/3 for 61 s more, after the waits TDLib takes "
                          "by itself: not trying again")
            t.wait_stderr(FAILURE + "Too Many Requests: retry after 61")


class BeforeSignIn(unittest.TestCase):
    def test_every_channel_fails_with_an_empty_text_until_signed_in(self):
        # No session: the console dialogue waits for the phone number.
        with Tgate(world()) as t:
            t.wait_stdout("重新授权")
            path = search_path({"keyword": "电影", "channelUsername": "films,,nosuchchannel"})
            status, body = t.get_json(path)
            self.assertEqual((status, body), (200, {"results": ["", "", ""]}))
            t.wait_stderr("开始处理请求: channelUsernames=['films', '', 'nosuchchannel'], keyword=电影")
            for _ in range(300):
                if sum(FAILURE in line for line in t.stderr()) >= 3:
                    break
                time.sleep(0.05)
            self.assertEqual(sum(FAILURE in line for line in t.stderr()), 3, t.stderr())
            self.assertEqual(t.get_json("/?keyword=x")[0], 400)

            # Once signed in, the same request searches: nothing of the failure was kept.
            t.type(PHONE)
            t.type(CODE)
            t.wait_stdout("会话信息已保存")
            self.assertEqual(t.get_json(path), (200, {"results": [result_text("films", FILMS_FOUR), "", ""]}))


if __name__ == "__main__":
    unittest.main()
