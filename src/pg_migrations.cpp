// The PostgreSQL ledger's schema: its migrations, and bringing a
// database up to the version this build writes.
#include "pg_migrations.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <libpq-fe.h>

namespace pgledger {
namespace {

// Taken by the migration only, never while jobs run.
constexpr const char* kMigrationLockKey = "7021684130416125035";

// kMigrations[v] takes the schema from version v to v + 1.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE tickwork_schema (version integer NOT NULL);
INSERT INTO tickwork_schema VALUES (0);
CREATE TABLE tickwork_jobs (
  name text PRIMARY KEY,
  cron text NOT NULL DEFAULT '',
  script text NOT NULL DEFAULT '',
  timeout double precision NOT NULL DEFAULT 0,
  first_seen_ms bigint NOT NULL,
  last_due bigint
);
CREATE TABLE tickwork_hosts (
  id bigserial PRIMARY KEY,
  host text NOT NULL,
  pid bigint NOT NULL,
  started_ms bigint NOT NULL,
  last_seen_ms bigint NOT NULL,
  running bigint NOT NULL DEFAULT 0,
  version text NOT NULL DEFAULT ''
);
CREATE TABLE tickwork_runs (
  id bigserial PRIMARY KEY,
  job text NOT NULL,
  due bigint NOT NULL,
  manual boolean NOT NULL DEFAULT false,
  instance bigint,
  host text NOT NULL,
  pid bigint NOT NULL,
  start_ms bigint NOT NULL,
  end_ms bigint,
  outcome text,
  duration double precision,
  error text NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX tickwork_runs_claim ON tickwork_runs (job, due)
  WHERE NOT manual;
CREATE INDEX tickwork_runs_job ON tickwork_runs (job, id);
CREATE INDEX tickwork_runs_open ON tickwork_runs (job) WHERE outcome IS NULL;
CREATE FUNCTION tickwork_claim(p_job text, p_due bigint, p_instance bigint,
    p_host text, p_pid bigint, p_start bigint, p_window double precision,
    p_lease_cut bigint, p_open bigint[], OUT status text, OUT run_id bigint)
LANGUAGE plpgsql AS $$
DECLARE
  v_last bigint;
  v_run record;
BEGIN
  -- The job's row, locked until the claim commits: claims of one job
  -- happen one after the other.
  SELECT last_due INTO v_last FROM tickwork_jobs WHERE name = p_job
    FOR UPDATE;
  IF NOT FOUND THEN
    INSERT INTO tickwork_jobs (name, first_seen_ms) VALUES (p_job, p_start)
      ON CONFLICT (name) DO NOTHING;
    SELECT last_due INTO v_last FROM tickwork_jobs WHERE name = p_job
      FOR UPDATE;
  END IF;
  IF v_last IS NOT NULL AND p_due + p_window < v_last THEN
    status := 'stale';
    RETURN;
  END IF;
  SELECT id, instance, outcome IS NULL AS open INTO v_run FROM tickwork_runs
    WHERE job = p_job AND due = p_due AND NOT manual;
  IF FOUND THEN
    IF v_run.instance = p_instance AND v_run.open
        AND NOT (v_run.id = ANY (p_open)) THEN
      status := 'adopted';
      run_id := v_run.id;
    ELSE
      status := 'taken';
    END IF;
    RETURN;
  END IF;
  -- A run of the job still going on a live host (ours: one we hold).
  IF EXISTS (SELECT 1 FROM tickwork_runs r
             LEFT JOIN tickwork_hosts h ON h.id = r.instance
             WHERE r.job = p_job AND r.outcome IS NULL AND
               CASE WHEN r.instance = p_instance THEN r.id = ANY (p_open)
                    ELSE h.last_seen_ms >= p_lease_cut END) THEN
    INSERT INTO tickwork_runs (job, due, manual, instance, host, pid,
                               start_ms, end_ms, outcome)
      VALUES (p_job, p_due, false, p_instance, p_host, p_pid, p_start,
              p_start, 'skipped')
      ON CONFLICT (job, due) WHERE NOT manual DO NOTHING;
    status := 'overlap';
  ELSE
    INSERT INTO tickwork_runs (job, due, manual, instance, host, pid,
                               start_ms)
      VALUES (p_job, p_due, false, p_instance, p_host, p_pid, p_start)
      ON CONFLICT (job, due) WHERE NOT manual DO NOTHING
      RETURNING id INTO run_id;
    status := CASE WHEN run_id IS NULL THEN 'taken' ELSE 'claimed' END;
  END IF;
  UPDATE tickwork_jobs SET last_due = GREATEST(COALESCE(last_due, p_due), p_due)
    WHERE name = p_job;
END
$$;
)sql",
    R"sql(
ALTER TABLE tickwork_hosts ADD COLUMN backend_pid integer,
  ADD COLUMN backend_start timestamptz;
-- A host is gone when its heartbeat is older than the lease, or at once
-- when the server session it recorded has ended: a process that dies takes
-- its sessions with it. A server restart ends every session, so a backend
-- older than the server proves nothing and only the lease counts. Another
-- role cannot see a session's start: then the pid alone, whose reuse can
-- only make a gone host look alive, which the lease still covers.
CREATE FUNCTION tickwork_host_live(p_host bigint, p_lease_cut bigint)
RETURNS boolean LANGUAGE sql STABLE AS $$
  SELECT EXISTS (
    SELECT 1 FROM tickwork_hosts h
    WHERE h.id = p_host AND h.last_seen_ms >= p_lease_cut
      AND (h.backend_pid IS NULL
           OR h.backend_start < pg_postmaster_start_time()
           OR EXISTS (SELECT 1 FROM pg_stat_activity a
                      WHERE a.pid = h.backend_pid
                        AND (a.backend_start IS NULL
                             OR a.backend_start = h.backend_start))))
$$;
CREATE OR REPLACE FUNCTION tickwork_claim(p_job text, p_due bigint,
    p_instance bigint, p_host text, p_pid bigint, p_start bigint,
    p_window double precision, p_lease_cut bigint, p_open bigint[],
    OUT status text, OUT run_id bigint)
LANGUAGE plpgsql AS $$
DECLARE
  v_last bigint;
  v_run record;
BEGIN
  -- The job's row, locked until the claim commits: claims of one job
  -- happen one after the other.
  SELECT last_due INTO v_last FROM tickwork_jobs WHERE name = p_job
    FOR UPDATE;
  IF NOT FOUND THEN
    INSERT INTO tickwork_jobs (name, first_seen_ms) VALUES (p_job, p_start)
      ON CONFLICT (name) DO NOTHING;
    SELECT last_due INTO v_last FROM tickwork_jobs WHERE name = p_job
      FOR UPDATE;
  END IF;
  IF v_last IS NOT NULL AND p_due + p_window < v_last THEN
    status := 'stale';
    RETURN;
  END IF;
  SELECT id, instance, outcome IS NULL AS open INTO v_run FROM tickwork_runs
    WHERE job = p_job AND due = p_due AND NOT manual;
  IF FOUND THEN
    IF v_run.instance = p_instance AND v_run.open
        AND NOT (v_run.id = ANY (p_open)) THEN
      status := 'adopted';
      run_id := v_run.id;
    ELSE
      status := 'taken';
    END IF;
    RETURN;
  END IF;
  -- Runs of the job open on a gone host will never end: lost, and no
  -- longer holding the job.
  UPDATE tickwork_runs SET outcome = 'lost'
    WHERE job = p_job AND outcome IS NULL
      AND instance IS DISTINCT FROM p_instance
      AND NOT tickwork_host_live(instance, p_lease_cut);
  -- A run of the job still going on a live host (ours: one we hold).
  IF EXISTS (SELECT 1 FROM tickwork_runs
             WHERE job = p_job AND outcome IS NULL AND
               (instance IS DISTINCT FROM p_instance OR id = ANY (p_open)))
  THEN
    INSERT INTO tickwork_runs (job, due, manual, instance, host, pid,
                               start_ms, end_ms, outcome)
      VALUES (p_job, p_due, false, p_instance, p_host, p_pid, p_start,
              p_start, 'skipped')
      ON CONFLICT (job, due) WHERE NOT manual DO NOTHING;
    status := 'overlap';
  ELSE
    INSERT INTO tickwork_runs (job, due, manual, instance, host, pid,
                               start_ms)
      VALUES (p_job, p_due, false, p_instance, p_host, p_pid, p_start)
      ON CONFLICT (job, due) WHERE NOT manual DO NOTHING
      RETURNING id INTO run_id;
    status := CASE WHEN run_id IS NULL THEN 'taken' ELSE 'claimed' END;
  END IF;
  UPDATE tickwork_jobs SET last_due = GREATEST(COALESCE(last_due, p_due), p_due)
    WHERE name = p_job;
END
$$;
)sql",
    R"sql(
-- A run that failed is tried again by the host that claimed it: only the
-- first attempt holds the claim of its due second.
ALTER TABLE tickwork_runs ADD COLUMN attempt integer NOT NULL DEFAULT 1;
DROP INDEX tickwork_runs_claim;
CREATE UNIQUE INDEX tickwork_runs_claim ON tickwork_runs (job, due)
  WHERE NOT manual AND attempt = 1;
CREATE OR REPLACE FUNCTION tickwork_claim(p_job text, p_due bigint,
    p_instance bigint, p_host text, p_pid bigint, p_start bigint,
    p_window double precision, p_lease_cut bigint, p_open bigint[],
    OUT status text, OUT run_id bigint)
LANGUAGE plpgsql AS $$
DECLARE
  v_last bigint;
  v_run record;
BEGIN
  -- The job's row, locked until the claim commits: claims of one job
  -- happen one after the other.
  SELECT last_due INTO v_last FROM tickwork_jobs WHERE name = p_job
    FOR UPDATE;
  IF NOT FOUND THEN
    INSERT INTO tickwork_jobs (name, first_seen_ms) VALUES (p_job, p_start)
      ON CONFLICT (name) DO NOTHING;
    SELECT last_due INTO v_last FROM tickwork_jobs WHERE name = p_job
      FOR UPDATE;
  END IF;
  IF v_last IS NOT NULL AND p_due + p_window < v_last THEN
    status := 'stale';
    RETURN;
  END IF;
  SELECT id, instance, outcome IS NULL AS open INTO v_run FROM tickwork_runs
    WHERE job = p_job AND due = p_due AND NOT manual AND attempt = 1;
  IF FOUND THEN
    IF v_run.instance = p_instance AND v_run.open
        AND NOT (v_run.id = ANY (p_open)) THEN
      status := 'adopted';
      run_id := v_run.id;
    ELSE
      status := 'taken';
    END IF;
    RETURN;
  END IF;
  -- Runs of the job open on a gone host will never end: lost, and no
  -- longer holding the job.
  UPDATE tickwork_runs SET outcome = 'lost'
    WHERE job = p_job AND outcome IS NULL
      AND instance IS DISTINCT FROM p_instance
      AND NOT tickwork_host_live(instance, p_lease_cut);
  -- A run of the job still going on a live host (ours: one we hold).
  IF EXISTS (SELECT 1 FROM tickwork_runs
             WHERE job = p_job AND outcome IS NULL AND
               (instance IS DISTINCT FROM p_instance OR id = ANY (p_open)))
  THEN
    INSERT INTO tickwork_runs (job, due, manual, instance, host, pid,
                               start_ms, end_ms, outcome)
      VALUES (p_job, p_due, false, p_instance, p_host, p_pid, p_start,
              p_start, 'skipped')
      ON CONFLICT (job, due) WHERE NOT manual AND attempt = 1 DO NOTHING;
    status := 'overlap';
  ELSE
    INSERT INTO tickwork_runs (job, due, manual, instance, host, pid,
                               start_ms)
      VALUES (p_job, p_due, false, p_instance, p_host, p_pid, p_start)
      ON CONFLICT (job, due) WHERE NOT manual AND attempt = 1 DO NOTHING
      RETURNING id INTO run_id;
    status := CASE WHEN run_id IS NULL THEN 'taken' ELSE 'claimed' END;
  END IF;
  UPDATE tickwork_jobs SET last_due = GREATEST(COALESCE(last_due, p_due), p_due)
    WHERE name = p_job;
END
$$;
)sql",
    R"sql(
-- When the server last heard from a host that is claiming: null before its
-- first claim and after it began to stop, so that no job waits on a host
-- still starting or already leaving. A host owns jobs only for due seconds
-- from the first it claimed on since it came (claims_from): the others may
-- still be claiming earlier ones, late.
ALTER TABLE tickwork_hosts ADD COLUMN beat_at timestamptz,
  ADD COLUMN claims_from bigint;
-- A pass's claims in one statement. Each job goes to one owner among the
-- live hosts whose heartbeat the server saw lately (rendezvous hashing: a
-- host that comes or goes moves only its own share), decided here on the
-- server's clock so that the hosts' clocks do not matter; the owner claims,
-- the others are told nothing. Jobs are locked in name order, so that two
-- hosts never deadlock; a job another claim holds locked is 'busy' instead
-- of waited for. A job claimed twice in one batch sees its first claim.
CREATE FUNCTION tickwork_claim_batch(p_jobs text[], p_dues bigint[],
    p_starts bigint[], p_instance bigint, p_host text, p_pid bigint,
    p_window double precision, p_lease_cut bigint, p_open bigint[],
    p_fresh double precision)
RETURNS TABLE (idx integer, status text, run_id bigint)
LANGUAGE plpgsql AS $$
DECLARE
  v_live bigint[];
  v_from bigint[];
  v_open bigint[] := p_open;
  v_ords integer[];
  v_claim record;
  r record;
BEGIN
  IF p_fresh IS NOT NULL THEN
    UPDATE tickwork_hosts SET beat_at = now(),
      claims_from = CASE WHEN beat_at IS NULL OR claims_from IS NULL OR
                              beat_at < now() - make_interval(secs => p_fresh)
                         THEN (SELECT min(d) FROM unnest(p_dues) AS u(d))
                         ELSE claims_from END
      WHERE id = p_instance;
  END IF;
  SELECT array_agg(h.id ORDER BY h.id),
         array_agg(CASE WHEN h.id = p_instance THEN NULL
                        ELSE COALESCE(h.claims_from, 9223372036854775807)
                   END ORDER BY h.id)
    INTO v_live, v_from FROM tickwork_hosts h
    WHERE p_fresh IS NOT NULL
      AND (h.id = p_instance
           OR (h.beat_at >= now() - make_interval(secs => p_fresh)
               AND tickwork_host_live(h.id, p_lease_cut)));
  IF v_live IS NULL THEN
    v_live := ARRAY[p_instance];
    v_from := ARRAY[NULL::bigint];
  END IF;
  -- The entries this host owns, by job name; with p_fresh null, all.
  SELECT array_agg(t.ord::integer ORDER BY t.job, t.ord) INTO v_ords
    FROM unnest(p_jobs) WITH ORDINALITY AS t(job, ord)
    WHERE p_fresh IS NULL
       OR (SELECT l.id FROM unnest(v_live, v_from) AS l(id, claims_from)
           WHERE l.claims_from IS NULL OR l.claims_from <= p_dues[t.ord]
           ORDER BY hashtextextended(t.job, l.id) DESC, l.id LIMIT 1)
          = p_instance;
  IF v_ords IS NULL THEN
    RETURN;
  END IF;
  INSERT INTO tickwork_jobs (name, first_seen_ms)
    SELECT p_jobs[o], min(p_starts[o]) FROM unnest(v_ords) AS u(o)
    WHERE NOT EXISTS (SELECT 1 FROM tickwork_jobs k WHERE k.name = p_jobs[o])
    GROUP BY 1 ORDER BY 1
    ON CONFLICT (name) DO NOTHING;
  FOR r IN
    WITH locked AS (
      SELECT k.name FROM tickwork_jobs k
      WHERE k.name IN (SELECT p_jobs[o] FROM unnest(v_ords) AS u(o))
      ORDER BY k.name FOR UPDATE SKIP LOCKED)
    SELECT u.o AS ord, p_jobs[u.o] AS job, p_dues[u.o] AS due,
           p_starts[u.o] AS start, l.name IS NOT NULL AS held
    FROM unnest(v_ords) WITH ORDINALITY AS u(o, n)
    LEFT JOIN locked l ON l.name = p_jobs[u.o]
    ORDER BY u.n
  LOOP
    idx := r.ord;
    run_id := NULL;
    IF NOT r.held THEN
      status := 'busy';
    ELSE
      SELECT * INTO v_claim FROM tickwork_claim(r.job, r.due, p_instance,
        p_host, p_pid, r.start, p_window, p_lease_cut, v_open);
      status := v_claim.status;
      run_id := v_claim.run_id;
      IF run_id IS NOT NULL THEN
        v_open := array_append(v_open, run_id);
      END IF;
    END IF;
    RETURN NEXT;
  END LOOP;
END
$$;
)sql",
    R"sql(
-- A host that stops cleanly records when: --hosts tells it from one that
-- died, and it is no longer live whatever its heartbeat and session.
ALTER TABLE tickwork_hosts ADD COLUMN stopped_ms bigint;
CREATE OR REPLACE FUNCTION tickwork_host_live(p_host bigint,
    p_lease_cut bigint)
RETURNS boolean LANGUAGE sql STABLE AS $$
  SELECT EXISTS (
    SELECT 1 FROM tickwork_hosts h
    WHERE h.id = p_host AND h.last_seen_ms >= p_lease_cut
      AND h.stopped_ms IS NULL
      AND (h.backend_pid IS NULL
           OR h.backend_start < pg_postmaster_start_time()
           OR EXISTS (SELECT 1 FROM pg_stat_activity a
                      WHERE a.pid = h.backend_pid
                        AND (a.backend_start IS NULL
                             OR a.backend_start = h.backend_start))))
$$;
)sql",
    R"sql(
-- The latest due second the fleet has claimed for a job: its rows say it,
-- so that a claim writes no row of the job's; last_due keeps what older
-- builds recorded and what pruned rows knew.
CREATE OR REPLACE FUNCTION tickwork_last_due(p_job text, p_last bigint)
RETURNS bigint LANGUAGE sql STABLE AS $$
  SELECT GREATEST(p_last, (SELECT max(r.due) FROM tickwork_runs r
                           WHERE r.job = p_job AND NOT r.manual
                             AND r.attempt = 1))
$$;
-- A pass's claims judged as sets: each rule of tickwork_claim is one
-- statement over all the batch's entries instead of a loop over them, so
-- that a batch of thousands takes milliseconds, not seconds. The rules and
-- the order of the locks are those of before. A job that comes more than
-- once in a batch is judged once per round, its entries in order, each
-- round seeing the claims of the one before.
CREATE OR REPLACE FUNCTION tickwork_claim_batch(p_jobs text[], p_dues bigint[],
    p_starts bigint[], p_instance bigint, p_host text, p_pid bigint,
    p_window double precision, p_lease_cut bigint, p_open bigint[],
    p_fresh double precision)
RETURNS TABLE (idx integer, status text, run_id bigint)
-- Planned anew at every call: a plan made once for any arrays guesses
-- their sizes, and the one it picks for a batch of thousands can take
-- seconds.
LANGUAGE plpgsql SET plan_cache_mode = force_custom_plan AS $$
DECLARE
  v_live bigint[];
  v_from bigint[];
  v_alive bigint[];
  v_open bigint[] := COALESCE(p_open, '{}');
  v_ords integer[];
  v_jobs text[];
  v_dues bigint[];
  v_starts bigint[];
  v_ranks integer[];
  v_held text[];
  v_round integer;
  v_rounds integer;
  v_idx integer[];
  v_status text[];
  v_ids bigint[];
BEGIN
  IF p_fresh IS NOT NULL THEN
    UPDATE tickwork_hosts SET beat_at = now(),
      claims_from = CASE WHEN beat_at IS NULL OR claims_from IS NULL OR
                              beat_at < now() - make_interval(secs => p_fresh)
                         THEN (SELECT min(d) FROM unnest(p_dues) AS u(d))
                         ELSE claims_from END
      WHERE id = p_instance;
  END IF;
  -- The live hosts, whose open runs still hold their jobs, and among them
  -- the owners: those whose heartbeat the server saw lately.
  SELECT array_agg(h.id ORDER BY h.id) FILTER (WHERE h.owner),
         array_agg(CASE WHEN h.id = p_instance THEN NULL
                        ELSE COALESCE(h.claims_from, 9223372036854775807)
                   END ORDER BY h.id) FILTER (WHERE h.owner),
         COALESCE(array_agg(h.id) FILTER (WHERE h.live), '{}')
    INTO v_live, v_from, v_alive
    FROM (SELECT h.id, h.claims_from, h.live,
                 p_fresh IS NOT NULL AND (h.id = p_instance OR (h.live AND
                   h.beat_at >= now() - make_interval(secs => p_fresh)))
                   AS owner
          FROM (SELECT k.*, tickwork_host_live(k.id, p_lease_cut) AS live
                FROM tickwork_hosts k) h) h;
  IF v_live IS NULL THEN
    v_live := ARRAY[p_instance];
    v_from := ARRAY[NULL::bigint];
  END IF;
  -- The entries this host owns (with p_fresh null, all), by job name, each
  -- with its rank among the entries of its job. The arrays are only ever
  -- unnested side by side: a subscript of a long array costs its length.
  SELECT array_agg(s.ord ORDER BY s.job, s.ord),
         array_agg(s.job ORDER BY s.job, s.ord),
         array_agg(s.due ORDER BY s.job, s.ord),
         array_agg(s.start ORDER BY s.job, s.ord),
         array_agg(s.rank ORDER BY s.job, s.ord)
    INTO v_ords, v_jobs, v_dues, v_starts, v_ranks
    FROM (SELECT t.ord::integer AS ord, t.job, t.due, t.start,
                 row_number() OVER (PARTITION BY t.job ORDER BY t.ord)::integer
                   AS rank
          FROM unnest(p_jobs, p_dues, p_starts) WITH ORDINALITY
            AS t(job, due, start, ord)
          WHERE p_fresh IS NULL
             OR (SELECT l.id FROM unnest(v_live, v_from) AS l(id, claims_from)
                 WHERE l.claims_from IS NULL OR l.claims_from <= t.due
                 ORDER BY hashtextextended(t.job, l.id) DESC, l.id LIMIT 1)
                = p_instance) s;
  IF v_ords IS NULL THEN
    RETURN;
  END IF;
  INSERT INTO tickwork_jobs (name, first_seen_ms)
    SELECT u.job, min(u.start) FROM unnest(v_jobs, v_starts) AS u(job, start)
    WHERE NOT EXISTS (SELECT 1 FROM tickwork_jobs k WHERE k.name = u.job)
    GROUP BY 1 ORDER BY 1
    ON CONFLICT (name) DO NOTHING;
  -- Locked in name order; a job another claim holds is busy, not waited for.
  SELECT COALESCE(array_agg(s.name), '{}') INTO v_held
    FROM (SELECT k.name FROM tickwork_jobs k
          JOIN (SELECT DISTINCT u.job FROM unnest(v_jobs) AS u(job)) w
            ON w.job = k.name
          ORDER BY k.name FOR UPDATE OF k SKIP LOCKED) s;
  IF cardinality(v_held) < cardinality(v_ords) THEN
    RETURN QUERY
      SELECT u.ord, 'busy'::text, NULL::bigint
      FROM unnest(v_ords, v_jobs) AS u(ord, job)
      LEFT JOIN unnest(v_held) AS h(name) ON h.name = u.job
      WHERE h.name IS NULL;
  END IF;
  IF cardinality(v_held) = 0 THEN
    RETURN;
  END IF;
  -- Runs of these jobs open on a gone host will never end: lost, and no
  -- longer holding their jobs.
  UPDATE tickwork_runs r SET outcome = 'lost'
    FROM unnest(v_held) AS h(name)
    WHERE r.job = h.name AND r.outcome IS NULL
      AND r.instance IS DISTINCT FROM p_instance
      AND (r.instance IS NULL OR NOT (r.instance = ANY (v_alive)));
  SELECT max(u.rank) INTO v_rounds FROM unnest(v_ranks) AS u(rank);
  FOR v_round IN 1..v_rounds LOOP
    WITH e AS (
      SELECT u.ord, u.job, u.due, u.start
      FROM unnest(v_ords, v_jobs, v_dues, v_starts, v_ranks)
        AS u(ord, job, due, start, rank)
      JOIN unnest(v_held) AS h(name) ON h.name = u.job
      WHERE u.rank = v_round),
    mine AS (SELECT DISTINCT m.id FROM unnest(v_open) AS m(id)),
    -- Each entry looks its rows up by the index, whatever the planner
    -- guesses of the arrays: a join over the whole table would grow with
    -- the runs kept.
    judged AS (
      SELECT e.ord, e.job, e.due, e.start, x.id AS existing,
        CASE
          WHEN e.due + p_window < GREATEST(k.last_due, latest.due)
            THEN 'stale'
          WHEN x.id IS NOT NULL THEN
            CASE WHEN x.instance = p_instance AND x.outcome IS NULL
                      AND x.id NOT IN (SELECT id FROM mine) THEN 'adopted'
                 ELSE 'taken' END
          WHEN going.yes THEN 'overlap'
          ELSE 'claim'
        END AS verdict
      FROM e
      CROSS JOIN LATERAL (SELECT k.last_due FROM tickwork_jobs k
                          WHERE k.name = e.job LIMIT 1) k
      LEFT JOIN LATERAL (SELECT r.due FROM tickwork_runs r
                         WHERE r.job = e.job AND NOT r.manual
                           AND r.attempt = 1
                         ORDER BY r.due DESC LIMIT 1) latest ON true
      LEFT JOIN LATERAL (SELECT r.id, r.instance, r.outcome
                         FROM tickwork_runs r
                         WHERE r.job = e.job AND r.due = e.due
                           AND NOT r.manual AND r.attempt = 1
                         LIMIT 1) x ON true
      -- A run of the job still going on a live host (ours: one we hold).
      LEFT JOIN LATERAL (SELECT true AS yes FROM tickwork_runs g
                         WHERE g.job = e.job AND g.outcome IS NULL
                           AND (g.id IN (SELECT id FROM mine)
                                OR (g.instance <> p_instance
                                    AND g.instance = ANY (v_alive)))
                         LIMIT 1) going ON true),
    skipped AS (
      INSERT INTO tickwork_runs (job, due, manual, instance, host, pid,
                                 start_ms, end_ms, outcome)
      SELECT j.job, j.due, false, p_instance, p_host, p_pid, j.start,
             j.start, 'skipped'
      FROM judged j WHERE j.verdict = 'overlap' ORDER BY j.job
      ON CONFLICT (job, due) WHERE NOT manual AND attempt = 1 DO NOTHING
      RETURNING 1),
    claimed AS (
      INSERT INTO tickwork_runs (job, due, manual, instance, host, pid,
                                 start_ms)
      SELECT j.job, j.due, false, p_instance, p_host, p_pid, j.start
      FROM judged j WHERE j.verdict = 'claim' ORDER BY j.job
      ON CONFLICT (job, due) WHERE NOT manual AND attempt = 1 DO NOTHING
      RETURNING tickwork_runs.job, tickwork_runs.id)
    SELECT array_agg(j.ord),
           array_agg(CASE WHEN j.verdict <> 'claim' THEN j.verdict
                          WHEN c.id IS NULL THEN 'taken'
                          ELSE 'claimed' END),
           array_agg(CASE WHEN j.verdict = 'adopted' THEN j.existing
                          ELSE c.id END)
      INTO v_idx, v_status, v_ids
      FROM judged j LEFT JOIN claimed c ON c.job = j.job;
    RETURN QUERY SELECT * FROM unnest(v_idx, v_status, v_ids);
    IF v_round < v_rounds THEN
      v_open := v_open || ARRAY(SELECT i FROM unnest(v_ids) AS q(i)
                                WHERE i IS NOT NULL);
    END IF;
  END LOOP;
END
$$;
)sql",
};
// Ties the array to the version constant at compile time: there are six entries, for versions 0 to
// 5, so this builds only while kSchemaVersion is 6. A new migration goes at the end and raises the
// constant by one. Databases already past an entry never run it again, so an edit to an existing
// entry reaches only those still at or below its index; a change for the others needs an entry of
// its own.
static_assert(std::size(kMigrations) == kSchemaVersion);

// Lets unique_ptr own a PGresult, which libpq allocates and which must go back through PQclear,
// not delete. Every query below wraps its result at once, so that it is freed also when a check
// throws.
struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Brings one connection's schema up to date. run() is the way in: it looks at the version, takes
// the lock, applies what is missing and releases the lock, with the other methods as its steps.
// The object keeps no state between them but the connection, whose session holds both the advisory
// lock and the transaction. All the steps must therefore go through this same connection. Failures
// come out as std::runtime_error.
struct Migrator {
  // Borrowed: nothing here closes it, and it stays open for the caller after success and after a
  // failure alike. migrate() fills the struct by position, so the order of these two members
  // matters.
  PGconn* connection;
  // Held by reference, so the caller's cleaner must outlive this object. check() passes every
  // libpq message through it before the text enters an exception.
  const MessageCleaner& clean;

  // Turns a failed query into an exception. Two statuses count as success: PGRES_COMMAND_OK for
  // statements without rows, such as BEGIN, CREATE or UPDATE, and PGRES_TUPLES_OK for a SELECT,
  // which includes the one that takes the advisory lock. Each other status throws, so code after a
  // check may rely on the statement having worked.
  void check(const PGresult* result) const {
    // A null result is allowed here: PQresultStatus reports it as PGRES_FATAL_ERROR, so it falls
    // through to the throw.
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    // libpq returns a null result when it could not send the command or ran out of memory. There
    // is then no result to ask for the error, and the text is taken from the connection instead.
    const char* message = result != nullptr ? PQresultErrorMessage(result)
                                            : PQerrorMessage(connection);
    // The message points into memory owned by the result or the connection. The exception keeps
    // its own copy, so it stays valid after the caller's Result is cleared during unwinding.
    throw std::runtime_error(clean(message));
  }

  // Runs SQL without parameters and drops its result. It uses PQexec because a migration is many
  // statements in one string, which PQexecParams does not accept. The server stops at the first
  // statement that fails, and PQexec returns the result of the last one it ran, so checking that
  // single result covers the whole script.
  void exec(const char* sql) const {
    Result result(PQexec(connection, sql));
    check(result.get());
  }

  // Runs one statement with one value for $1, sent apart from the SQL text so that it needs no
  // quoting. It blocks until the server answers, which for pg_advisory_lock can be as long as
  // another host's whole migration.
  void execWith(const char* sql, const std::string& value) const {
    // Only a pointer into the string is stored, so value must live through the call. It does even
    // where a caller passes a literal or a fresh std::to_string: such a temporary lasts until the
    // calling expression ends.
    const std::array<const char*, 1> values{value.c_str()};
    // With null for the types, the server infers them from the statement: bigint from the cast in
    // the lock query, integer from the version column in the UPDATE. Null lengths and formats mean
    // that the value goes as zero-terminated text, and the final 0 asks for text results.
    Result result(PQexecParams(connection, sql, 1, nullptr, values.data(),
                               nullptr, nullptr, 0));
    check(result.get());
  }

  // Reads the version the database is at, with 0 for one that has no tickwork_schema table. The
  // result is used directly as an index into kMigrations, so 0 means starting with the script that
  // creates the tables. It only reads, so run() can call it before it takes the lock and for a
  // read-only open.
  int schemaVersion() const {
    // to_regclass gives NULL for a table that does not exist, where selecting from it would raise
    // an error. That matters inside the transaction, since after an error the server refuses every
    // further statement until a rollback. The name is looked up along the session's search_path,
    // as are the unqualified names in the migrations.
    Result exists(PQexec(connection,
                         "SELECT to_regclass('tickwork_schema') IS NOT NULL"));
    check(exists.get());
    const char* present = PQgetvalue(exists.get(), 0, 0);
    // A boolean arrives in text format as 't' or 'f'. Anything but 't' means no schema table, and
    // the second query, which would fail without it, is not sent.
    if (PQgetisnull(exists.get(), 0, 0) || present[0] != 't') return 0;
    // An aggregate without GROUP BY returns exactly one row, so row 0 below exists whatever the
    // table holds.
    Result version(
        PQexec(connection, "SELECT max(version) FROM tickwork_schema"));
    check(version.get());
    // Points into the memory of the version result, so it may be used only while that Result is in
    // scope. The number is parsed before the function returns.
    const char* text = PQgetvalue(version.get(), 0, 0);
    // The starting value is also the answer when there is nothing to parse: libpq gives a NULL as
    // an empty string of length 0, and from_chars leaves its target untouched when it finds no
    // digits. The text "4" gives 4.
    int value = 0;
    std::from_chars(text, text + PQgetlength(version.get(), 0, 0), value);
    return value;
  }

  // Refuses a database that a newer build has migrated, whose tables this one cannot know. The
  // text is worded to follow a prefix: version 7 against a build at 6 gives "its schema version 7
  // is newer than this tickwork understands (6)". It needs no cleaning, as it holds nothing from
  // the server.
  [[noreturn]] static void refuseNewer(int version) {
    throw std::runtime_error("its schema version " + std::to_string(version) +
                             " is newer than this tickwork understands (" +
                             std::to_string(kSchemaVersion) + ")");
  }

  // Releases the lock taken in run(). It belongs to the session, not to a transaction, so neither
  // COMMIT nor ROLLBACK drops it; without this call it would be held until the connection closes,
  // and other hosts that have to migrate would wait. Call it only after the transaction has ended.
  void unlock() const {
    // The result is freed unchecked on purpose of the callers' flow: one call comes from a catch
    // block, where a new exception would hide the error being reported. If the connection itself
    // is lost, the server ends the session and its locks go with it. The temporary array lives
    // until the end of this full expression, so its data() pointer is good throughout the call.
    Result(PQexecParams(connection, "SELECT pg_advisory_unlock($1::bigint)", 1,
                        nullptr,
                        std::array<const char*, 1>{kMigrationLockKey}.data(),
                        nullptr, nullptr, 0));
  }

  // Leaves the schema at exactly kSchemaVersion or throws. The version is read twice: first
  // without the lock, to settle the common cases cheaply, then again under the lock, because
  // another host may have migrated in between. Only the second reading decides which scripts run.
  void run(bool readOnly) const {
    // A database already up to date costs the two short queries of schemaVersion() and never
    // touches the lock, so an ordinary start does not wait for other hosts.
    int version = schemaVersion();
    // This comes before the read-only branch, so a newer schema is refused for readers too, not
    // just for those who would write.
    if (version > kSchemaVersion) refuseNewer(version);
    if (version == kSchemaVersion) return;
    // A reader never changes the schema, so any version below the current one ends here, before
    // the lock and before any CREATE or ALTER. Version 0 has its own message because there the
    // tables do not exist at all, which is different from having old ones.
    if (readOnly) {
      throw std::runtime_error(
          version == 0 ? "nothing has been recorded in it yet"
                       : "its schema is older than this tickwork reads");
    }
    // Hosts starting together migrate one after the other. The lock is
    // taken before the transaction begins: only a new transaction is sure
    // to see the tables another host has just created (the server's
    // catalog cache is not refreshed by an advisory lock), and a look that
    // missed them would try to create them again.
    execWith("SELECT pg_advisory_lock($1::bigint)", kMigrationLockKey);
    // From here on the lock is held, and both ways out release it: the outer catch after a
    // failure, the last line after success. Taking the lock stays outside the try, since a failure
    // there leaves nothing to release.
    try {
      // BEGIN sits outside the inner try because, if it fails, there is no transaction to roll
      // back. PostgreSQL runs CREATE and ALTER inside transactions, so all the pending scripts
      // take effect together or not at all.
      exec("BEGIN");
      try {
        // The reading that counts. A host that waited while another migrated now finds 6, for
        // example: the loop below runs nothing and the UPDATE writes the same number again. If the
        // other host was a newer build, the version can even be too high by now, hence the second
        // refusal.
        version = schemaVersion();
        if (version > kSchemaVersion) refuseNewer(version);
        // Applies the scripts in order, each building on the tables and functions the ones before
        // it left. From version 4 it runs kMigrations[4], which adds stopped_ms, then
        // kMigrations[5], which replaces tickwork_claim_batch, and stops at 6. From 0 it runs all
        // six.
        for (; version < kSchemaVersion; ++version) exec(kMigrations[version]);
        // Written once, after the last script, not after each: the transaction hides the steps in
        // between from other sessions. There is a row to update even on a new database, as the
        // first script inserts one with version 0. The UPDATE has no WHERE because the table is
        // meant to hold that single row.
        execWith("UPDATE tickwork_schema SET version = $1",
                 std::to_string(kSchemaVersion));
        // Committed before the lock is released, so that the next host to get the lock sees the
        // new tables and version when it begins its own transaction.
        exec("COMMIT");
      } catch (...) {
        // This must come before the unlock in the outer catch: once a statement has failed, the
        // server rejects everything but the end of the transaction, the unlock query included. The
        // result is not checked, so that the first error stays the one reported. When COMMIT
        // itself failed and no transaction is left, ROLLBACK draws just a warning.
        Result(PQexec(connection, "ROLLBACK"));
        // Passes the original exception on unchanged to the outer catch, which still has the lock
        // to release.
        throw;
      }
    } catch (...) {
      // Reached with no transaction open, either because BEGIN failed or because the inner catch
      // has rolled back. The next waiting host then finds the old version and tries the migration
      // itself.
      unlock();
      throw;
    }
    unlock();
  }
};

}  // namespace

// Returns with the schema at kSchemaVersion, or throws std::runtime_error with the reason. With
// readOnly set it changes nothing and accepts only a schema that is already current. The
// connection must be open and outside a transaction: within one, the BEGIN in run() would only
// draw a warning, and its COMMIT would end the caller's transaction.
void migrate(PGconn* connection, bool readOnly, const MessageCleaner& clean) {
  // The Migrator is a temporary that lasts for this one call, so the reference it keeps to clean
  // cannot outlive the argument.
  Migrator{connection, clean}.run(readOnly);
}

}  // namespace pgledger
