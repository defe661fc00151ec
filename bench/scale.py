#!/usr/bin/env python3
"""The list scenarios at scale for bench/run.sh.

    scale.py DIR SIZE [SPREAD]  writes, per scenario, the list body, the statements the
                             server runs for it and the best-plan statements, into DIR,
                             and prints one line per scenario:
                             ID <tab> NAME <tab> BODY <tab> TOKEN <tab> ROUTE <tab> SAME <tab> BEST

SIZE names the rows loaded ("100k", "1m"). The data are those of data.sh scale-base and
scale-rows: 1,000 templates; the caller "scaler" with SCALE_R1..SCALE_R10 sees 1 % of the
rows, with SCALE_ALL every row. Each statements file is {"sql": [..], "params": [[..], ..]},
all statements of one call, run in order (vetrik-bench sql).
"""
import json
import os
import sys

TEMPLATES = 1000
USER = "scaler"

REQUEST_COLUMNS = ("id,name,form,request_template,proc_instance_id,proc_instance_key,reporter,handler,report_time,"
                   "emergency,status,expire_time,expect_time,confirm_time,created_by,created_time,updated_by,updated_time")
# The task list reads each task's request with it.
TASK_REQUEST_JOIN = (" left join request list_req on list_req.id=t1.request"
                     " left join request_template list_req_rt on list_req_rt.id=list_req.request_template")
TASK_REQUEST_COLUMNS = (",list_req.id as list_request_id,list_req.name as list_request_name,"
                        "list_req.reporter as list_request_reporter,list_req.report_time as list_request_report_time,"
                        "list_req_rt.name as list_request_template")
TASK_COLUMNS = ",".join("t1." + c for c in (
    "id,name,description,form,status,version,request,task_template,node_name,reporter,report_role,report_time,"
    "emergency,handler,created_by,created_time,updated_by,updated_time,expire_time").split(","))


def count(sql):
    return "SELECT COUNT(1) FROM ( " + sql + " ) sub_query"


def counts(parts):
    """The counts of the parts [(sql, values)] in one statement, as the server runs them."""
    sql = "SELECT " + ", ".join("(" + count(c) + ") AS part_%d" % i for i, (c, _) in enumerate(parts))
    return (sql, [v for _, values in parts for v in values])


def hinted(head, index, where):
    """A count's head over the part's index: the server's when no filter is given."""
    return head if where else head.replace(" where ", " force index (" + index + ") where ", 1)


def marks(n):
    return ",".join("?" * n)


# One filter of each operator kind: (label, filter, condition without prefix, values), per list.
def filters(kind):
    statuses = ["Draft", "Pending"] if kind == "request" else ["created", "marked"]
    return [
        ("eq", {"name": "status", "operator": "eq", "value": statuses[0]}, "status=?", [statuses[0]]),
        ("contains", {"name": "name", "operator": "contains", "value": "77"}, "name LIKE ?", ["%77%"]),
        ("in", {"name": "status", "operator": "in", "value": statuses}, "status in (?,?)", statuses),
        ("lt", {"name": "createdTime", "operator": "lt", "value": "2024-01-20 00:00:00"}, "created_time<=?",
         ["2024-01-20 00:00:00"]),
        ("gt", {"name": "createdTime", "operator": "gt", "value": "2024-03-01 00:00:00"}, "created_time>=?",
         ["2024-03-01 00:00:00"]),
        ("ne", {"name": "status", "operator": "ne", "value": statuses[0]}, "status!=?", [statuses[0]]),
        ("notNull", {"name": "handler", "operator": "notNull"}, "handler is not null", []),
        ("null", {"name": "handler", "operator": "null"}, "handler is null", []),
    ]


MERGED_KEYS = 64      # the keys of a part whose first rows of each are read and merged, at most
MERGED_ROWS = 100000  # and the rows so merged


def desc_order(order_column, id_column):
    return " ORDER BY " + order_column + " DESC," + id_column + " DESC "


def page_of_parts(frm, columns, id_column, parts, where, values, order_column, offset, table_rows=0, joins="",
                  walk_ends=None):
    """The server's page: per part [(cond, values, index, rows, walk_index, key_cond, keys)], the ids and
    sort keys of its first offset+10 rows, newest first, the id after the time, read by the plan the
    server picks: its own index (a part of no more rows than the page reaches, or of no other plan);
    each key's (template's) first rows over the part's index, merged, where those are no more than eight
    times the part's rows and 100,000, and the keys are at most 64 (and a walk is not expected to be shorter); a walk down
    the creation-order index where it is expected to meet the page after no more than half the part's
    rows: then a first statement (walk_probe) finds the row at the page's end, stopped after as many
    entries as the part has rows, and the page walks only to that row (walk_ends[i], (time, id), as the
    data give it). Then the page's rows."""
    sql, params, probes = [], [], []
    reach = offset + 10
    order = desc_order(order_column, id_column)
    head = "(select " + id_column + " as id," + order_column + " as list_sort_key from " + frm
    for i, (cond, part_values, index, rows, walk_index, key_cond, keys) in enumerate(parts):
        plan = "own"
        per_key = bool(keys) and len(keys) <= MERGED_KEYS and len(keys) * reach <= min(8 * rows, MERGED_ROWS)
        if rows > reach:
            if (table_rows > 0 and walk_index and rows * rows >= 2 * reach * table_rows and
                    (not per_key or reach * table_rows / rows < len(keys) * reach)):
                examined = min(4 * len(keys) * reach, rows) if per_key else rows
                probes.append(("select " + order_column + " as list_sort_key," + id_column + " as list_id from " + frm +
                               " force index (" + walk_index + ") where " + cond + " " + where + order +
                               " LIMIT ?,1 ROWS EXAMINED ?", part_values + values + [reach - 1, examined]))
                if walk_ends and walk_ends.get(i):
                    plan = "walk"
            if plan == "own" and per_key:
                plan = "key"
        if plan == "key":
            sql += [head + " force index (" + index + ") where " + key_cond + " " + where + order + " LIMIT ?)"
                    for _ in keys]
            for key in keys:
                params += [key] + values + [reach]
        elif plan == "walk":
            end_time, end_id = walk_ends[i]
            more = " AND (" + order_column + ">? or (" + order_column + "=? and " + id_column + ">=?)) "
            sql.append(head + " force index (" + walk_index + ") where " + cond + " " + where + more + order +
                       " LIMIT ?)")
            params += part_values + values + [end_time, end_time, end_id, reach]
        else:
            sql.append(head + " force index (" + index + ") where " + cond + " " + where + order + " LIMIT ?)")
            params += part_values + values + [reach]
    ids = " union all ".join(sql) + " ORDER BY list_sort_key DESC ,id DESC  LIMIT ?,?"
    page = ("select " + columns + " from " + frm + " join (" + ids + ") list_page using (id)" + joins + " ORDER BY "
            "list_page.list_sort_key DESC ,list_page.id DESC ", params + [offset, 10])
    return probes + [page]


def per_template(frm, columns, id_column, index, key_cond, keys, where, values, order_column, offset, joins=""):
    """The best plan for a caller of a few templates: each template's first offset+10 ids over its
    (template, del_flag, created_time) index, newest first, merged, then the page's rows."""
    reach = offset + 10
    order = desc_order(order_column, id_column)
    merged = ["(select " + id_column + " as id," + order_column + " as list_sort_key from " + frm + " force index (" +
              index + ") where " + key_cond + " " + where + order + " LIMIT ?)" for _ in keys]
    params = []
    for key in keys:
        params += [key] + values + [reach]
    ids = " union all ".join(merged) + " ORDER BY list_sort_key DESC ,id DESC  LIMIT ?,?"
    return ("select " + columns + " from " + frm + " join (" + ids + ") list_page using (id)" + joins + " ORDER BY "
            "list_page.list_sort_key DESC ,list_page.id DESC ", params + [offset, 10])


def visible_rows(kind, mix, rows):
    """The visible rows of the caller that each filter keeps (and "" for no filter), as
    data.sh scale-rows makes them."""
    statuses = ["Draft", "Pending", "Completed", "Termination"] if kind == "request" else \
        ["created", "marked", "doing", "done"]
    out = {k: 0 for k in ("", "eq", "contains", "in", "lt", "gt", "ne", "notNull", "null")}
    for seq in range(1, rows + 1):
        if mix == "1pct" and 1 + seq % TEMPLATES > 10:
            continue
        status = statuses[seq % 4]
        out[""] += 1
        out["eq"] += status == statuses[0]
        out["contains"] += "77" in ("Scale %s %d" % (kind, seq))
        out["in"] += status in statuses[:2]
        out["lt"] += seq <= 26880    # created 2024-01-20 00:00:00 or before
        out["gt"] += seq >= 85920    # created 2024-03-01 00:00:00 or after
        out["ne"] += status != statuses[0]
        out["notNull"] += 1          # the handler is never NULL
    return out


def page_seqs(kind, mix, rows, label, offset):
    """The numbers (data.sh's seq) of the rows of the page, newest first, as data.sh
    scale-rows makes them; label names the filter ("" for none)."""
    statuses = ["Draft", "Pending", "Completed", "Termination"] if kind == "request" else \
        ["created", "marked", "doing", "done"]
    keep = {
        "": lambda seq, status: True,
        "eq": lambda seq, status: status == statuses[0],
        "contains": lambda seq, status: "77" in ("Scale %s %d" % (kind, seq)),
        "in": lambda seq, status: status in statuses[:2],
        "lt": lambda seq, status: seq <= 26880,
        "gt": lambda seq, status: seq >= 85920,
        "ne": lambda seq, status: status != statuses[0],
        "notNull": lambda seq, status: True,
        "null": lambda seq, status: False,
    }[label]
    out, skipped = [], 0
    for seq in range(rows, 0, -1):
        if mix == "1pct" and 1 + seq % TEMPLATES > 10:
            continue
        if not keep(seq, statuses[seq % 4]):
            continue
        if skipped < offset:
            skipped += 1
            continue
        out.append(seq)
        if len(out) == 10:
            break
    return out


def distinct(values):
    return list(dict.fromkeys(values))


def request_page_reads(seqs):
    """What the server reads for the page's rows: its templates' names with their MGMT roles."""
    templates = distinct("scale-rt-%04d" % (1 + seq % TEMPLATES) for seq in seqs)
    if not templates:
        return []
    return [("select t.id,t.name,t.status,t.version,r.`role` from request_template t "
             "left join request_template_role r on r.request_template=t.id and r.role_type='MGMT' "
             "where t.id in (" + marks(len(templates)) + ") order by t.id,r.id", templates)]


def task_page_reads(seqs):
    """What the server reads for the page's rows besides the rows and their requests: the
    roles of their task templates."""
    templates = distinct("scale-tt-%04d" % (1 + seq % TEMPLATES) for seq in seqs)
    if not templates:
        return []
    return [("select * from task_template_role where role_type='USE' and task_template in (" +
             marks(len(templates)) + ") order by task_template", templates)]


def statements(sqls):
    return {"sql": [s for s, _ in sqls], "params": [p for _, p in sqls]}


def hexid(n):
    """The id data.sh gives a row: 16 lowercase hexadecimal digits of a number."""
    return "%08x%08x" % (1700000000 + n, n)


def stamp(seq, spread):
    """The created_time of row seq after data.sh scale-rows and the spread's update."""
    if spread == "tied":
        return TIED_TIME
    import datetime
    t = datetime.datetime(2024, 1, 1, 8, 0) + datetime.timedelta(minutes=seq)
    if spread == "older" and 1 + seq % TEMPLATES <= 10:
        t = t.replace(year=t.year - 3) if not (t.month == 2 and t.day == 29) else t.replace(year=t.year - 3, day=28)
    return t.strftime("%Y-%m-%d %H:%M:%S")


TIED_TIME = "2024-06-01 00:00:00"


def walk_end(kind, mix, rows, offset, spread):
    """The (created_time, id) of the row at the page's end, for the walk's boundary."""
    seqs = page_seqs(kind, mix, rows, "", offset)
    if not seqs:
        return None
    seq = seqs[-1]
    return (stamp(seq, spread), hexid(seq + (200000000 if kind == "request" else 700000000)))


def request_list(mix, cond, values, offset, walk, visible, table_rows, spread="even"):
    """The server's statements, and the best ones by hand, for the request list."""
    roles = ["SCALE_R%d" % i for i in range(1, 11)] if mix != "all" else ["SCALE_ALL"]
    ids = ["scale-rt-%04d" % i for i in (range(1, 11) if mix != "all" else range(1, TEMPLATES + 1))]
    where = (" AND " + cond + " ") if cond else ""
    lookup = ("select id from request_template where id in (select request_template from request_template_role "
              "where role_type=? and `role` in (" + marks(len(roles)) + "))", ["USE"] + roles)
    in_ids = "request_template in (" + marks(len(ids)) + ")"
    theirs = hinted("select id from request where del_flag=0 and " + in_ids + " ", "idx_request_template_list",
                    where) + where
    own_cond = "del_flag=0 and created_by=? and (request_template is null or request_template not in (" + \
        marks(len(ids)) + "))"
    own = hinted("select id from request where " + own_cond + " ", "idx_request_list", where) + where
    parts = [("del_flag=0 and " + in_ids, ids, "idx_request_template_list", visible, "idx_request_created",
              "del_flag=0 and request_template=?", ids),
             (own_cond, [USER] + ids, "idx_request_list", 0, "", "", [])]
    both = counts([(theirs, ids + values), (own, [USER] + ids + values)])
    ends = {0: walk_end("request", mix, table_rows, offset, spread)} if walk else None
    same = [lookup, both] + page_of_parts("request", REQUEST_COLUMNS, "id", parts, where, values, "created_time",
                                          offset, table_rows, walk_ends=ends)
    # By hand: the counts on their indexes, in one statement; the page's ids per template over
    # its index, merged, or, where every row is visible, walking the creation-order index.
    if walk:
        page = ("select " + REQUEST_COLUMNS + " from request force index (idx_request_created) where del_flag=0 and "
                "(created_by=? or " + in_ids + ") " + where + desc_order("created_time", "id") + " LIMIT ?,? ",
                [USER] + ids + values + [offset, 10])
    else:
        page = per_template("request", REQUEST_COLUMNS, "id", "idx_request_template_list",
                            "del_flag=0 and request_template=?", ids, where, values, "created_time", offset)
    best = [lookup, both, page]
    return same, best


def task_list(mix, cond, values, offset, walk, visible, table_rows, spread="even"):
    roles = ["SCALE_R%d" % i for i in range(1, 11)] if mix != "all" else ["SCALE_ALL"]
    ids = ["scale-tt-%04d" % i for i in (range(1, 11) if mix != "all" else range(1, TEMPLATES + 1))]
    likes = ["%," + r + ",%" for r in roles]
    where = (" AND t1." + cond + " ") if cond else ""
    lookup = ("select distinct task_template from task_template_role where role_type='USE' and `role` in (" +
              marks(len(roles)) + ") and task_template is not null", roles)
    like_sql = " or ".join(["t1.report_role like ? escape '!'"] * len(roles))
    by_template = "t1.task_template in (" + marks(len(ids)) + ")"
    by_report = "(t1.task_template is null and (" + like_sql + "))"
    head = "select {cols} from task t1 where t1.del_flag='0' and "
    parts = [("t1.del_flag='0' and " + by_template, ids, "idx_task_list", visible, "idx_task_created",
              "t1.task_template=? and t1.del_flag='0'", ids),
             ("t1.del_flag='0' and " + by_report, likes, "idx_task_list", 0, "", "", [])]
    count_head = hinted(head.format(cols="t1.id"), "idx_task_list", where)
    both = counts([(count_head + by_template + " " + where, ids + values),
                   (count_head + by_report + " " + where, likes + values)])
    columns = TASK_COLUMNS + TASK_REQUEST_COLUMNS
    ends = {0: walk_end("task", mix, table_rows, offset, spread)} if walk else None
    same = [lookup, both] + page_of_parts("task t1", columns, "t1.id", parts, where, values, "t1.created_time", offset,
                                          table_rows, TASK_REQUEST_JOIN, walk_ends=ends)
    if walk:
        page = (head.format(cols=columns).replace(" where ", TASK_REQUEST_JOIN + " where ", 1)
                .replace("from task t1 left join", "from task t1 force index (idx_task_created) left join") +
                "(" + by_template + " or " + by_report + ") " + where + desc_order("t1.created_time", "t1.id") +
                " LIMIT ?,? ", ids + likes + values + [offset, 10])
    else:
        page = per_template("task t1", columns, "t1.id", "idx_task_list", "t1.task_template=? and t1.del_flag='0'", ids,
                            where, values, "t1.created_time", offset, TASK_REQUEST_JOIN)
    best = [lookup, both, page]
    return same, best


def main():
    out, size = sys.argv[1], sys.argv[2]
    # The spread of the caller's rows in time: "even" (data.sh as loaded), "older" (the rows of the
    # 1 % caller's templates made three years before, older than everybody else's) or "tied" (every
    # row made in the same second); the last two run the 1 % caller's first and deep page only.
    spread = sys.argv[3] if len(sys.argv) > 3 else "even"
    os.makedirs(out, exist_ok=True)
    visible = {"100k": 100000, "1m": 1000000}[size]
    for kind in ("request", "task"):
        route = "/vetrik/api/v1/user/request/use" if kind == "request" else "/vetrik/api/v1/task/list"
        build = request_list if kind == "request" else task_list
        for mix in (("1pct", "all") if spread == "even" else ("1pct",)):
            seen = visible // 100 if mix == "1pct" else visible
            kept = visible_rows(kind, mix, visible)
            deep = 10000 if seen > 20000 else seen // 2
            token = "token-scale-" + mix
            runs = [("page at 0", None, 0), ("page at %d" % deep, None, deep)]
            # Filters on columns without index read the rows they keep, of all three
            # alike: run where the caller sees 1 % of the rows.
            if mix == "1pct" and spread == "even":
                runs += [("filter " + f[0], f, 0) for f in filters(kind)]
            for label, f, offset in runs:
                body = {"filters": [f[1]] if f else [], "paging": True,
                        "pageable": {"startIndex": offset, "pageSize": 10},
                        "sorting": {"asc": False, "field": "createdTime"}}
                walk = mix == "all"
                same, best = build(mix, f[2] if f else "", f[3] if f else [], offset, walk, kept[f[0] if f else ""],
                                   visible, spread)
                # The spreads keep the order of the caller's rows (the ids follow their numbers), so
                # each page holds the rows of the even spread.
                seqs = page_seqs(kind, mix, visible, f[0] if f else "", offset)
                reads = request_page_reads(seqs) if kind == "request" else task_page_reads(seqs)
                same, best = same + reads, best + reads
                shown = mix if spread == "even" else spread
                sid = "7-%s-%s-%s-%s" % (kind[0], size, shown, label.replace("page at ", "p").replace("filter ", "f"))
                base = os.path.join(out, sid)
                with open(base + ".body.json", "w") as fh:
                    json.dump(body, fh)
                with open(base + ".same.json", "w") as fh:
                    json.dump(statements(same), fh)
                with open(base + ".best.json", "w") as fh:
                    json.dump(statements(best), fh)
                what = {"even": "1 % visible" if mix == "1pct" else "every row",
                        "older": "1 % visible, all older than the others",
                        "tied": "1 % visible, every row made in one second"}[spread]
                name = "%s list, %s rows, %s, %s" % (kind, size, what, label)
                print("\t".join([sid, name, base + ".body.json", token, route, base + ".same.json",
                                 base + ".best.json"]))


if __name__ == "__main__":
    main()
