#!/usr/bin/env python3
"""Generates the content-blocking test and benchmark fixtures: filter lists in
EasyList/uBO network and cosmetic syntax, and a request/page corpus drawn from
the same host pool, so that a good share of requests hit rules.

    gen_lists.py DEST_DIR

Writes, deterministically (fixed seeds):
  oracle-network.txt, oracle-cosmetic.txt, oracle-hosts.txt,
  oracle-hosts-as-rules.txt, oracle-corpus.json                  (oracle test)
  bench-ads.txt, bench-privacy.txt, bench-corpus.json           (benchmark)
  bench-more.txt          (benchmark: with the two above, the size of all
                           eight built-in lists, for the cache load)
A corpus is {"requests": [[url, source, type]], "pages": [url]}.
"""
import json
import os
import random
import sys

TLDS = ["com", "net", "org", "io", "de", "fr", "co.uk", "info", "tv", "me"]
SYLLABLES = ["ad", "ba", "co", "da", "ex", "fi", "go", "hu", "in", "jo", "ka", "lu", "mo", "na", "op", "pi",
             "qu", "ra", "si", "tu", "ve", "wi", "xo", "ya", "zu", "tra", "clo", "spr", "mel", "dor"]
AD_PREFIXES = ["", "", "ads.", "cdn.", "track.", "pixel.", "static.", "s1.", "metrics.", "t."]
PAGE_PREFIXES = ["", "www.", "news.", "shop.", "m.", "blog."]
PATH_WORDS = ["ads", "banner", "track", "pixel", "beacon", "promo", "sponsor", "analytics", "collect", "stat",
              "widget", "popunder", "affiliate", "impression", "click", "log", "event", "tag", "sync", "adserver"]
EXTS = [".js", ".gif", ".png", ".html", ".php", ".json", ""]
# Request types as the corpus names them, and the option names that cover them.
TYPES = ["script", "image", "xmlhttprequest", "stylesheet", "subdocument", "document", "media", "font", "ping",
         "other"]
TYPE_OPTIONS = ["script", "image", "xmlhttprequest", "stylesheet", "subdocument", "document", "media", "font",
                "ping", "xhr", "css", "frame", "other"]
REDIRECTS = ["noopjs", "1x1.gif", "noop.txt", "nooptext", "noopframe"]


def word(rng, lo=2, hi=4):
    return "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(lo, hi)))


class Pool:
    def __init__(self, rng, n_ad_hosts, n_pages):
        self.rng = rng
        ad = set()
        while len(ad) < n_ad_hosts:
            ad.add(rng.choice(AD_PREFIXES) + word(rng) + str(rng.choice(["", "", rng.randint(1, 99)])) + "." +
                   rng.choice(TLDS))
        self.ad_hosts = sorted(ad)
        sites = set()
        while len(sites) < n_pages:
            sites.add(word(rng) + "." + rng.choice(TLDS))
        self.sites = sorted(sites)

    def page_host(self, site=None):
        site = site or self.rng.choice(self.sites)
        return self.rng.choice(PAGE_PREFIXES) + site

    def page_url(self, site=None):
        return "https://" + self.page_host(site) + "/" + self.rng.choice(["", "article/" + str(self.rng.randint(1, 999)),
                                                                          "index.html", "p?id=7"])


def path_word(rng):
    # Mostly distinct words, as in real lists, so that rules spread over many tokens.
    return rng.choice(PATH_WORDS) if rng.random() < 0.1 else word(rng, 2, 4)


def path(rng, n=None):
    return "/".join(path_word(rng) + rng.choice(["", "", str(rng.randint(1, 9)), "-" + word(rng, 1, 2)])
                    for _ in range(n or rng.randint(1, 3)))


def entity(site):
    # "example.co.uk" -> "example.*"
    return site.split(".")[0] + ".*"


class Gen:
    """Rules of one list set, with the requests and pages that exercise them."""

    def __init__(self, rng, pool):
        self.rng = rng
        self.pool = pool
        self.network = []
        self.hosts = []  # host-file lines
        self.cosmetic = []
        self.requests = []
        self.pages = set()
        # Share of the regex and bare-wildcard slots given to such rules, which no
        # token index can serve (the benchmark has as few as real lists).
        self.rare_share = 1.0

    def ask(self, url, source=None, type_=None, mirror_case=False):
        rng = self.rng
        if source is None:
            source = rng.choice([self.pool.page_url(), self.pool.page_url(), ""])
        t = type_ or rng.choice(TYPES)
        self.requests.append([url, source, t])
        # Another view of the same URL: another type and another page.
        self.requests.append([url, rng.choice([self.pool.page_url(), url]), rng.choice(TYPES)])
        # Near misses: a host that only ends like the rule's, a path that only begins like it.
        if rng.random() < 0.5:
            scheme, rest = url.split("://", 1)
            host, _, tail = rest.partition("/")
            if rng.random() < 0.5:
                miss = scheme + "://" + rng.choice(["no", "x-", "ads"]) + host + "/" + tail
            else:
                miss = scheme + "://" + host + "/" + "/".join(p + "x" for p in tail.split("/"))
            self.requests.append([miss, source, t])

    # Options that narrow a rule; returns (option text, a source that fits, a type that fits).
    def options(self, host):
        rng = self.rng
        opts, source, type_ = [], None, None
        k = rng.random()
        if k < 0.15:
            opts.append(rng.choice(["third-party", "3p"]))
        elif k < 0.22:
            opts.append(rng.choice(["first-party", "1p", "~third-party"]))
            if host:
                source = "https://" + host + "/page.html"
        if rng.random() < 0.3:
            if rng.random() < 0.75:
                chosen = rng.sample(TYPE_OPTIONS, rng.randint(1, 3))
                opts += chosen
                type_ = {"xhr": "xmlhttprequest", "css": "stylesheet", "frame": "subdocument"}.get(chosen[0], chosen[0])
            else:
                opts += ["~" + t for t in rng.sample(["script", "image", "stylesheet", "xmlhttprequest", "document"],
                                                    rng.randint(1, 2))]
        if rng.random() < 0.2:
            site = rng.choice(self.pool.sites)
            names = [rng.choice([site, entity(site)])]
            names += rng.sample(self.pool.sites, rng.randint(0, 2))
            if rng.random() < 0.4:
                names.append("~news." + site)
            opts.append(rng.choice(["domain", "from"]) + "=" + "|".join(names))
            source = self.pool.page_url(site)
        return opts, source, type_

    def add_network(self):
        rng, pool = self.rng, self.pool
        host = rng.choice(pool.ad_hosts)
        r = rng.random()
        opts, source, type_ = self.options(host)
        if r < 0.30:
            rule = "||" + host + "^"
            url = "https://" + rng.choice(["", "", "sub."]) + host + "/" + path(rng) + rng.choice(EXTS)
        elif r < 0.45:
            p = path(rng) + rng.choice(EXTS)
            rule = "||" + host + "/" + p
            url = "https://" + host + "/" + p + rng.choice(["", "?v=2", "/x"])
        elif r < 0.52:
            a, b = path(rng, 1), path(rng, 1)
            rule = "||" + host + "/" + a + "/*/" + b + "^"
            url = "https://" + host + "/" + a + "/" + word(rng) + "/" + b + rng.choice(["", "?q=1", "/z.js"])
        elif r < 0.58:
            p = path(rng) + rng.choice([".js", ".gif"])
            rule = "|https://" + host + "/" + p + rng.choice(["", "|"])
            url = "https://" + host + "/" + p + rng.choice(["", "", "?a=b"])
        elif r < 0.72:
            p = "/" + path(rng) + rng.choice(["-", ".", "_", "/"])
            # "/ads/" would be a regex rule: lists write "/ads/*".
            rule = p + "*" if p.endswith("/") else p
            url = "https://" + rng.choice([host, pool.page_host()]) + "/x" + p + word(rng) + ".js"
        elif r < 0.78:
            a, b = path_word(rng), path_word(rng)
            rule = "/" + a + ("*" if rng.random() < self.rare_share else "/*/") + b + "^"
            url = "https://" + host + "/" + a + "/" + word(rng) + "/" + b + rng.choice(["", "?x=1", "/1.gif"])
        elif r < 0.82:
            a = path_word(rng)
            rule = "-" + a + "-" + str(rng.randint(100, 999)) + "x" + str(rng.randint(50, 600)) + "."
            url = "https://" + pool.page_host() + "/img/top" + rule + rng.choice(["png", "gif"])
        elif r < 0.86 and rng.random() >= self.rare_share:
            rule = "||" + host + "^"
            url = "https://" + host + "/" + path(rng)
        elif r < 0.86:
            label, rest = host.split(".", 1)
            rule = "/^https?:\\/\\/[a-z0-9]+\\." + rest.replace(".", "\\.") + "\\/" + rng.choice(PATH_WORDS) + \
                "\\d+\\//"
            url = "https://" + label + "." + rest + "/" + rule.split("\\/")[-2][:-3] + str(rng.randint(0, 99)) + "/a.js"
        elif r < 0.89:
            # host-file line
            self.hosts.append(rng.choice(["0.0.0.0 ", "127.0.0.1 "]) + host)
            self.ask("https://" + host + "/" + path(rng))
            return
        elif r < 0.91:
            w = path_word(rng)
            cased = w[0].upper() + w[1:]
            # "/…/" is a regex rule, the usual form of match-case rules.
            end = "/" if rng.random() < self.rare_share else "_"
            self.network.append("/" + cased + "Slot" + end + "$match-case")
            self.ask("https://" + host + "/" + cased + "Slot" + end + "1.js")
            self.ask("https://" + host + "/" + w + "slot" + end + "1.js")
            return
        elif r < 0.93:
            p = path(rng) + ".js"
            self.network.append("||" + host + "/" + p + "$script,redirect=" + rng.choice(REDIRECTS))
            self.ask("https://" + host + "/" + p, type_="script")
            return
        else:
            rule = "||" + host + "^"
            url = "https://" + host + "/" + path(rng)
            opts = [rng.choice(["document", "~document", "doc"])]
            type_ = "document" if opts[0] != "~document" else None
        line = rule + ("$" + ",".join(opts) if opts else "")
        self.network.append(line)
        self.ask(url, source, type_)
        self.exceptions(line, rule, host, url, source, type_)

    def exceptions(self, line, rule, host, url, source, type_):
        rng = self.rng
        r = rng.random()
        if r < 0.10 and rule.startswith("||"):
            # a narrower exception under a blocked host
            p = "/" + path(rng, 1) + "/"
            self.network.append("@@||" + host + p + rng.choice(["", "$image", "$script,domain=" + rng.choice(self.pool.sites)]))
            self.ask("https://" + host + p + "ok.js", source, type_)
        elif r < 0.14:
            # the exception loses to an important rule
            self.network.append(line + ("," if "$" in line else "$") + "important")
            self.network.append("@@" + line)
            self.ask(url, source, type_)
        elif r < 0.18:
            self.network.append(line + ("," if "$" in line else "$") + "badfilter")
        elif r < 0.21:
            self.network.append("@@" + line)
        elif r < 0.23 and rule.startswith("||"):
            site = rng.choice(self.pool.sites)
            self.network.append("@@||" + host + "^$domain=" + rng.choice([site, entity(site)]))
            self.ask(url, self.pool.page_url(site), type_)

    def add_cosmetic(self):
        rng, pool = self.rng, self.pool
        site = rng.choice(pool.sites)
        sel = rng.choice([
            lambda: "." + rng.choice(PATH_WORDS) + "-" + word(rng),
            lambda: "#" + word(rng) + "-" + rng.choice(PATH_WORDS),
            lambda: "div[id^=\"" + rng.choice(PATH_WORDS) + "-" + word(rng, 1, 2) + "\"]",
            lambda: "a[href*=\"" + rng.choice(pool.ad_hosts) + "\"]",
            lambda: "." + word(rng) + " > ." + rng.choice(PATH_WORDS),
            lambda: "aside." + word(rng) + ":not(.keep)",
        ])()
        r = rng.random()
        self.pages.add(pool.page_url(site))
        if r < 0.15:
            self.cosmetic.append("##" + sel)
            if rng.random() < 0.3:
                self.cosmetic.append(site + "#@#" + sel)
        elif r < 0.55:
            self.cosmetic.append(site + "##" + sel)
            if rng.random() < 0.2:
                self.cosmetic.append("news." + site + "#@#" + sel)
                self.pages.add("https://news." + site + "/")
        elif r < 0.70:
            others = rng.sample(pool.sites, 2)
            self.cosmetic.append(",".join([site] + others) + "##" + sel)
            self.pages.add(pool.page_url(others[0]))
        elif r < 0.78:
            self.cosmetic.append(site + ",~m." + site + "##" + sel)
            self.pages.add("https://m." + site + "/")
        elif r < 0.84:
            self.cosmetic.append(entity(site) + "##" + sel)
        elif r < 0.88:
            self.cosmetic.append("~" + site + "##" + sel)
        elif r < 0.92:
            self.cosmetic.append("#@#" + sel)
            self.cosmetic.append(site + "##" + sel)
        elif r < 0.95:
            # page-level exceptions through network rules
            self.cosmetic.append(site + "##" + sel)
            self.network.append("@@||" + site + "^$" + rng.choice(["generichide", "ghide", "elemhide", "ehide"]))
            self.pages.add("https://www." + site + "/")
        else:
            # rules we do not apply: scriptlets, procedural, style injection
            self.cosmetic.append(rng.choice([
                site + "##+js(set-constant, " + word(rng) + ", false)",
                site + "##." + word(rng) + ":has-text(" + word(rng) + ")",
                site + "##." + word(rng) + ":style(opacity: 0 !important)",
                site + "#?#." + word(rng) + ":upward(2)",
            ]))

    def vendors(self, n):
        """Top-level navigations to ad-tech and analytics vendors' own sites: a
        document is first-party to itself, so $third-party rules leave it alone,
        $~third-party exceptions save it, and its own host is its domain=
        context; the same addresses as sub-resources keep their page's party."""
        rng, pool = self.rng, self.pool
        for _ in range(n):
            host = rng.choice(pool.ad_hosts)
            page = pool.page_url()
            k = rng.random()
            if k < 0.35:
                self.network.append("||" + host + "^$" + rng.choice(["third-party", "3p", "third-party,script"]))
            elif k < 0.55:
                self.network.append("||" + host + "^")
                self.network.append("@@||" + host + "^$" + rng.choice(["~third-party", "~3p", "first-party",
                                                                        "1p,document"]))
            elif k < 0.7:
                self.network.append("||" + host + "^$" + rng.choice(["~third-party", "1p", "document,first-party"]))
            elif k < 0.85:
                # domain= names the vendor's own site: its documents are in that context.
                self.network.append("||" + host + "/promo^$domain=" + host + rng.choice(["", "|" + rng.choice(pool.sites)]))
                self.requests.append(["https://" + host + "/promo", page, "document"])
                self.requests.append(["https://" + host + "/promo", page, "image"])
                continue
            else:
                self.network.append("||" + host + "^$document,third-party")
            for url in ["https://" + host + "/", "https://www." + host + "/pricing?plan=pro"]:
                self.requests.append([url, page, "document"])
                self.requests.append([url, "", "document"])
            self.requests.append(["https://" + host + "/sdk.js", page, rng.choice(["script", "xmlhttprequest", "image"])])
            self.requests.append(["https://" + host + "/sdk.js", "https://" + host + "/", "script"])

    def options_only(self, n):
        """Rules of options alone: pings ($ping,third-party, as EasyPrivacy
        writes them) and uBO's $denyallow, which spares the hosts it names."""
        rng, pool = self.rng, self.pool
        self.network.append("$ping,third-party")
        for _ in range(n):
            site = rng.choice(pool.sites)
            page = pool.page_url(site)
            if rng.random() < 0.3:
                self.network.append("$ping,3p,domain=" + site)
                self.requests.append(["https://" + rng.choice(pool.ad_hosts) + "/collect", page, "ping"])
                self.requests.append(["https://" + rng.choice(pool.ad_hosts) + "/collect", page, "image"])
                continue
            spared = rng.sample(pool.ad_hosts, 2)
            self.network.append("*$script,3p,denyallow=" + "|".join(spared) + ",domain=" + site)
            for host in spared + ["sub." + spared[0], rng.choice(pool.ad_hosts)]:
                self.requests.append(["https://" + host + "/lib.js", page, "script"])
                self.requests.append(["https://" + host + "/lib.js", pool.page_url(), "script"])

    def ubo_forms(self, n):
        """The option forms of uBO's lists beside EasyList's: $all, $doc,
        $document with $important and exceptions, $3p/$1p with $important,
        $redirect= with a priority, $ping alone; and forms that both engines
        leave out ($redirect-rule=, $popup), whose hosts must then stay open.
        Asked as sub-resources and as top-level documents."""
        rng, pool = self.rng, self.pool
        for _ in range(n):
            host = rng.choice(pool.ad_hosts)
            page = pool.page_url()
            k = rng.random()
            if k < 0.15:
                self.network.append("||" + host + "^$" + rng.choice(["all", "all,3p", "all,~3p"]))
            elif k < 0.3:
                self.network.append("||" + host + "^$" + rng.choice(["doc", "document"]) + ",important")
                self.network.append("@@||" + host + "^$" + rng.choice(["doc", "document"]))
            elif k < 0.45:
                self.network.append("||" + host + "^$" + rng.choice(["3p", "third-party"]) + ",important")
                self.network.append("@@||" + host + "^$" + rng.choice(["3p", "1p", "~3p"]))
            elif k < 0.6:
                self.network.append("||" + host + "/" + word(rng) + ".js$script,redirect=" + rng.choice(REDIRECTS) +
                                    rng.choice(["", ":5", ":-1"]))
            elif k < 0.72:
                self.network.append("||" + host + "^$" + rng.choice(["ping", "ping,3p", "beacon"]))
            elif k < 0.86:
                self.network.append("||" + host + "^$" + rng.choice(["redirect-rule=noopjs", "popup", "popup,3p"]))
            else:
                self.network.append("||" + host + "^$" + rng.choice(["3p", "1p"]))
                self.network.append("||" + host + "^$" + rng.choice(["3p", "1p"]) + ",badfilter")
            for url in ["https://" + host + "/", "https://" + host + "/" + word(rng) + ".js"]:
                self.requests.append([url, page, "document"])
                self.requests.append([url, page, rng.choice(["script", "image", "ping", "subdocument"])])
                self.requests.append([url, "https://" + host + "/", rng.choice(["script", "xmlhttprequest"])])

    def benign(self, n):
        rng = self.rng
        for _ in range(n):
            page = self.pool.page_url()
            host = page.split("/")[2]
            url = "https://" + rng.choice([host, "cdn." + rng.choice(self.pool.sites)]) + "/" + \
                rng.choice(["static/app.js", "img/logo.png", "api/v1/items?id=4", "css/site.css", "fonts/a.woff2"])
            self.requests.append([url, page, rng.choice(TYPES)])


def header(title):
    return ["[Adblock Plus 2.0]", "! Title: " + title, "! Generated test fixture", ""]


def write(dest, name, lines):
    with open(os.path.join(dest, name), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def main():
    dest = sys.argv[1]
    os.makedirs(dest, exist_ok=True)

    # The oracle set: a few thousand rules of every class.
    rng = random.Random(20261218)
    g = Gen(rng, Pool(rng, 1500, 300))
    for _ in range(2500):
        g.add_network()
    for _ in range(1200):
        g.add_cosmetic()
    g.vendors(150)
    g.options_only(60)
    g.ubo_forms(120)
    g.benign(600)
    write(dest, "oracle-network.txt", header("Oracle network rules") + g.network)
    write(dest, "oracle-cosmetic.txt", header("Oracle cosmetic rules") + g.cosmetic)
    write(dest, "oracle-hosts.txt", ["# Generated host file"] + g.hosts)
    # The same hosts as the rules they stand for, for an engine that reads no host files.
    write(dest, "oracle-hosts-as-rules.txt", ["||" + h.split(" ", 1)[1] + "^" for h in g.hosts])
    with open(os.path.join(dest, "oracle-corpus.json"), "w") as f:
        json.dump({"requests": g.requests, "pages": sorted(g.pages)}, f)

    # The benchmark set: the size of EasyList + EasyPrivacy.
    rng = random.Random(77031)
    pool = Pool(rng, 30000, 4000)
    ads, privacy = Gen(rng, pool), Gen(rng, pool)
    ads.rare_share = privacy.rare_share = 0.01
    for _ in range(30000):
        ads.add_network()
    for _ in range(22000):
        ads.add_cosmetic()
    for _ in range(20000):
        privacy.add_network()
    requests = ads.requests[::5] + privacy.requests[::5]
    ads.requests = []
    ads.benign(6000)
    requests += ads.requests
    rng.shuffle(requests)
    # The uBO lists and the ad-server host list on top: more /regex/ and
    # option-only rules, many site-specific cosmetic rules, a host list.
    more = Gen(rng, pool)
    more.rare_share = 0.05
    for _ in range(14000):
        more.add_network()
    for _ in range(30000):
        more.add_cosmetic()
    more.options_only(80)
    hosts = ["||" + h + "^" for h in rng.sample(pool.ad_hosts, 3500)]
    write(dest, "bench-more.txt", header("Benchmark more") + more.network + more.cosmetic + more.hosts + hosts)
    write(dest, "bench-ads.txt", header("Benchmark ads") + ads.network + ads.cosmetic)
    write(dest, "bench-privacy.txt", header("Benchmark privacy") + privacy.network + ads.hosts + privacy.hosts)
    with open(os.path.join(dest, "bench-corpus.json"), "w") as f:
        json.dump({"requests": requests, "pages": sorted(ads.pages)[:2000]}, f)


if __name__ == "__main__":
    main()
