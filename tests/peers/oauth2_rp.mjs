#!/usr/bin/env node
// An independent OAuth 2.0 client (the oauth4webapi package) against the library's authorization
// server on 127.0.0.1.
//   node oauth2_rp.mjs CONFIG.json
// CONFIG: {"issuer": "https://127.0.0.1:PORT", "client_id", "client_secret", "public_client_id",
//          "redirect_uri", "username", "password"}; the server's CA comes from NODE_EXTRA_CA_CERTS.
// Runs, each with client authentication by HTTP Basic unless said otherwise:
//   code:               the authorization-code grant with a PKCE S256 challenge; this script plays the
//                       browser (the page, the posted sign-in, the redirect's Location);
//   wrong_verifier:     the same grant exchanged with another verifier;
//   no_challenge:       the grant asked for without a challenge, exchanged with a verifier;
//   client_credentials: the client-credentials grant with scope "read";
//   public_refresh:     the code grant of the public client (no client authentication), then its refresh
//                       token used twice: {"rotated": a new refresh token came, "reuse": the second
//                       use's error};
//   token_challenge:    client credentials with a wrong secret in the body: {"status", "schemes"} of the
//                       WWW-Authenticate challenges the client parsed;
//   resource_challenge: GET /data with a made-up access token: the same.
// Prints one JSON object, a member per run: the token answer's token_type, access_token, expires_in and
// refresh_token (empty when absent), or {"error": ..., "error_description": ...}.
import fs from 'node:fs';
import * as oauth from 'oauth4webapi';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const as = {
  issuer: config.issuer,
  authorization_endpoint: config.issuer + '/wyn/oauth2/auth',
  token_endpoint: config.issuer + '/wyn/oauth2/token',
};
const client = { client_id: config.client_id };
const clientAuth = oauth.ClientSecretBasic(config.client_secret);

const summary = (tokens) => ({
  token_type: tokens.token_type ?? '',
  access_token: tokens.access_token ?? '',
  expires_in: tokens.expires_in ?? -1,
  refresh_token: tokens.refresh_token ?? '',
});

const failure = (e) => ({
  error: e.error ?? e.code ?? 'exception',
  error_description: e.error_description ?? String(e.message ?? e),
});

// The browser's part: the page gives the grant's id, the posted sign-in answers with the redirect.
async function signIn(authorizeURL) {
  const page = await fetch(authorizeURL);
  const html = await page.text();
  const m = /name="id" value="([^"]+)"/.exec(html);
  if (page.status !== 200 || !m) throw new Error('no sign-in page: ' + page.status + ' ' + html);
  const form = new URLSearchParams({ request_type: 'sign-in', username: config.username,
                                     password: config.password, id: m[1] });
  const answer = await fetch(as.authorization_endpoint, { method: 'POST', body: form, redirect: 'manual' });
  const location = answer.headers.get('location');
  if (answer.status !== 302 || !location) throw new Error('no redirect: ' + answer.status);
  return new URL(location);
}

async function codeGrantTokens(verifierForExchange, { withChallenge = true, forClient = client,
                                                      auth = clientAuth } = {}) {
  const verifier = oauth.generateRandomCodeVerifier();
  const challenge = await oauth.calculatePKCECodeChallenge(verifier);
  const state = oauth.generateRandomState();
  const url = new URL(as.authorization_endpoint);
  const query = { response_type: 'code', client_id: forClient.client_id, redirect_uri: config.redirect_uri,
                  scope: 'read', state };
  if (withChallenge) Object.assign(query, { code_challenge: challenge, code_challenge_method: 'S256' });
  url.search = new URLSearchParams(query).toString();
  const callback = await signIn(url.href);
  const params = oauth.validateAuthResponse(as, forClient, callback, state);
  const response = await oauth.authorizationCodeGrantRequest(
    as, forClient, auth, params, config.redirect_uri, verifierForExchange ?? verifier);
  return oauth.processAuthorizationCodeResponse(as, forClient, response);
}

async function codeGrant(verifierForExchange, options) {
  return summary(await codeGrantTokens(verifierForExchange, options));
}

async function publicRefresh() {
  const pub = { client_id: config.public_client_id };
  const first = await codeGrantTokens(undefined, { forClient: pub, auth: oauth.None() });
  const renewed = await oauth.processRefreshTokenResponse(
    as, pub, await oauth.refreshTokenGrantRequest(as, pub, oauth.None(), first.refresh_token));
  const out = { rotated: !!renewed.refresh_token && renewed.refresh_token !== first.refresh_token };
  try {
    await oauth.processRefreshTokenResponse(
      as, pub, await oauth.refreshTokenGrantRequest(as, pub, oauth.None(), first.refresh_token));
    out.reuse = 'accepted';
  } catch (e) {
    out.reuse = failure(e).error;
  }
  return out;
}

// The challenges a 401 carried, as the client parsed them.
async function challengeOf(request) {
  try {
    const response = await request();
    return { status: response.status, schemes: [] };
  } catch (e) {
    if (!(e instanceof oauth.WWWAuthenticateChallengeError)) throw e;
    return { status: e.status, schemes: e.cause.map((c) => c.scheme) };
  }
}

const tokenChallenge = () => challengeOf(async () => {
  const response = await oauth.clientCredentialsGrantRequest(as, client, oauth.ClientSecretPost('wrong'),
                                                             new URLSearchParams({ scope: 'read' }));
  await oauth.processClientCredentialsResponse(as, client, response);
  return response;
});

const resourceChallenge = () => challengeOf(() => oauth.protectedResourceRequest(
  'not-a-token-of-this-server', 'GET', new URL(config.issuer + '/data')));

async function clientCredentials() {
  const response = await oauth.clientCredentialsGrantRequest(as, client, clientAuth,
                                                             new URLSearchParams({ scope: 'read' }));
  return summary(await oauth.processClientCredentialsResponse(as, client, response));
}

const out = {};
const runs = {
  code: () => codeGrant(),
  wrong_verifier: () => codeGrant(oauth.generateRandomCodeVerifier()),
  no_challenge: () => codeGrant(oauth.generateRandomCodeVerifier(), { withChallenge: false }),
  client_credentials: () => clientCredentials(),
  public_refresh: () => publicRefresh(),
  token_challenge: () => tokenChallenge(),
  resource_challenge: () => resourceChallenge(),
};
for (const [name, run] of Object.entries(runs)) {
  try {
    out[name] = await run();
  } catch (e) {
    out[name] = failure(e);
  }
}
console.log(JSON.stringify(out));
