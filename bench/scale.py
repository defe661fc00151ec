#!/usr/bin/env python3
"""The list scenarios at scale for bench/run.sh.

    scale.py DIR SIZE        writes, per scenario, the list body, the statements the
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


def page_of_parts(frm, columns, id_column, parts, where, values, order_column, offset, table_rows=0, joins=""):
    """The server's page: the first offset+10 ids of each part, read over the part's index,
    or walking the creation-order index (the part's walk index) where the part holds so much
    of the table that the walk meets the page first (table_rows known), or left to the
    optimizer where the part holds 1,000 times the rows up to the page's end, or 100,000
    (table_rows not known); then the page's rows."""
    sql, params = [], []
    for cond, part_values, index, rows, walk_index in parts:
        reach = offset + 10
        hint = " force index (" + index + ")"
        if table_rows > 0 and walk_index:
            if rows * rows >= 2 * reach * table_rows:
                hint = " force index (" + walk_index + ")"
        elif rows >= 1000 * reach or rows >= 100000:
            hint = ""
        sql.append("(select " + id_column + " as id," + order_column + " as list_sort_key from " + frm + hint +
                   " where " + cond + " " + where + " ORDER BY " + order_column + " DESC  LIMIT ?)")
        params += part_values + values + [offset + 10]
    ids = " union all ".join(sql) + " ORDER BY list_sort_key DESC  LIMIT ?,?"
    return ("select " + columns + " from " + frm + " join (" + ids + ") list_page using (id)" + joins + " ORDER BY "
            "list_page.list_sort_key DESC ", params + [offset, 10])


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


def request_list(mix, cond, values, offset, walk, visible, table_rows):
    """The server's statements, and the best ones by hand, for the request list."""
    roles = ["SCALE_R%d" % i for i in range(1, 11)] if mix == "1pct" else ["SCALE_ALL"]
    ids = ["scale-rt-%04d" % i for i in (range(1, 11) if mix == "1pct" else range(1, TEMPLATES + 1))]
    where = (" AND " + cond + " ") if cond else ""
    order = " ORDER BY created_time DESC "
    lookup = ("select id from request_template where id in (select request_template from request_template_role "
              "where role_type=? and `role` in (" + marks(len(roles)) + "))", ["USE"] + roles)
    own = hinted("select id from request where del_flag=0 and created_by=? ", "idx_request_list", where) + where
    theirs = (hinted("select id from request where del_flag=0 and request_template in (" + marks(len(ids)) +
                     ") and not (created_by<=>?) ", "idx_request_template_list", where) + where)
    page = ("select " + REQUEST_COLUMNS + " from request where del_flag=0 and (created_by=? or request_template in (" +
            marks(len(ids)) + ")) " + where)
    parts = [("del_flag=0 and created_by=?", [USER], "idx_request_list", 0, "idx_request_created"),
             ("del_flag=0 and request_template in (" + marks(len(ids)) + ") and not (created_by<=>?)", ids + [USER],
              "idx_request_template_list", visible, "idx_request_created")]
    both = counts([(own, [USER] + values), (theirs, ids + [USER] + values)])
    same = [lookup, both,
            page_of_parts("request", REQUEST_COLUMNS, "id", parts, where, values, "created_time", offset, table_rows)]
    # By hand: the counts on their indexes, in one statement; the page's ids over each
    # part's index, or, where every row is visible, walking the creation-order index.
    forced = [(c, v, i, 0, "") for c, v, i, _, _ in parts]
    best = [lookup, both,
            page_of_parts("request", REQUEST_COLUMNS, "id", forced, where, values, "created_time", offset)]
    if walk:
        best[2] = (page.replace("from request where", "from request force index (idx_request_created) where") +
                   order + " LIMIT ?,? ", [USER] + ids + values + [offset, 10])
    return same, best


def task_list(mix, cond, values, offset, walk, visible, table_rows):
    roles = ["SCALE_R%d" % i for i in range(1, 11)] if mix == "1pct" else ["SCALE_ALL"]
    ids = ["scale-tt-%04d" % i for i in (range(1, 11) if mix == "1pct" else range(1, TEMPLATES + 1))]
    likes = ["%," + r + ",%" for r in roles]
    where = (" AND t1." + cond + " ") if cond else ""
    order = " ORDER BY t1.created_time DESC "
    lookup = ("select distinct task_template from task_template_role where role_type='USE' and `role` in (" +
              marks(len(roles)) + ") and task_template is not null", roles)
    like_sql = " or ".join(["t1.report_role like ? escape '!'"] * len(roles))
    by_template = "t1.task_template in (" + marks(len(ids)) + ")"
    by_report = "(t1.task_template is null and (" + like_sql + "))"
    head = "select {cols} from task t1 where t1.del_flag='0' and "
    parts = [("t1.del_flag='0' and " + by_template, ids, "idx_task_list", visible, "idx_task_created"),
             ("t1.del_flag='0' and " + by_report, likes, "idx_task_list", 0, "")]
    forced = [(c, v, i, 0, "") for c, v, i, _, _ in parts]
    page = (head.format(cols=TASK_COLUMNS + TASK_REQUEST_COLUMNS).replace(" where ", TASK_REQUEST_JOIN + " where ", 1) +
            "(" + by_template + " or " + by_report + ") " + where + order)
    count_head = hinted(head.format(cols="t1.id"), "idx_task_list", where)
    both = counts([(count_head + by_template + " " + where, ids + values),
                   (count_head + by_report + " " + where, likes + values)])
    same = [lookup, both,
            page_of_parts("task t1", TASK_COLUMNS + TASK_REQUEST_COLUMNS, "t1.id", parts, where, values,
                          "t1.created_time", offset, table_rows, TASK_REQUEST_JOIN)]
    best = [lookup, both,
            page_of_parts("task t1", TASK_COLUMNS + TASK_REQUEST_COLUMNS, "t1.id", forced, where, values,
                          "t1.created_time", offset, 0, TASK_REQUEST_JOIN)]
    if walk:
        best[2] = (page.replace("from task t1 left join", "from task t1 force index (idx_task_created) left join") +
                   " LIMIT ?,? ", ids + likes + values + [offset, 10])
    return same, best


def main():
    out, size = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    visible = {"100k": 100000, "1m": 1000000}[size]
    for kind in ("request", "task"):
        route = "/vetrik/api/v1/user/request/use" if kind == "request" else "/vetrik/api/v1/task/list"
        build = request_list if kind == "request" else task_list
        for mix in ("1pct", "all"):
            seen = visible // 100 if mix == "1pct" else visible
            kept = visible_rows(kind, mix, visible)
            deep = 10000 if seen > 20000 else seen // 2
            token = "token-scale-" + mix
            runs = [("page at 0", None, 0), ("page at %d" % deep, None, deep)]
            # Filters on columns without index read the rows they keep, of all three
            # alike: run where the caller sees 1 % of the rows.
            if mix == "1pct":
                runs += [("filter " + f[0], f, 0) for f in filters(kind)]
            for label, f, offset in runs:
                body = {"filters": [f[1]] if f else [], "paging": True,
                        "pageable": {"startIndex": offset, "pageSize": 10},
                        "sorting": {"asc": False, "field": "createdTime"}}
                walk = mix == "all"
                same, best = build(mix, f[2] if f else "", f[3] if f else [], offset, walk, kept[f[0] if f else ""],
                                   visible)
                seqs = page_seqs(kind, mix, visible, f[0] if f else "", offset)
                reads = request_page_reads(seqs) if kind == "request" else task_page_reads(seqs)
                same, best = same + reads, best + reads
                sid = "7-%s-%s-%s-%s" % (kind[0], size, mix, label.replace("page at ", "p").replace("filter ", "f"))
                base = os.path.join(out, sid)
                with open(base + ".body.json", "w") as fh:
                    json.dump(body, fh)
                with open(base + ".same.json", "w") as fh:
                    json.dump(statements(same), fh)
                with open(base + ".best.json", "w") as fh:
                    json.dump(statements(best), fh)
                name = "%s list, %s rows, %s, %s" % (kind, size, "1 % visible" if mix == "1pct" else "every row",
                                                    label)
                print("\t".join([sid, name, base + ".body.json", token, route, base + ".same.json",
                                 base + ".best.json"]))


if __name__ == "__main__":
    main()
